// The small pieces every page that lists reviews shares, so a review looks
// the same wherever it appears: the accounts' display names taken once per
// page, a review's state tag, its verdicts cell, the short form of its id,
// and the notice of a node that holds no reviews.
//
// A review is read as the JSON object review_json makes. A key that is
// missing, or holds another JSON type than expected, counts as absent; a flag
// counts only when it is the JSON Boolean true. So a damaged or partial
// document loses a piece of its row, never the row or the page.
//
//   short_colon_id("team/tools:for-main-4f2a9c81d3e07b55") -> "team/tools:for-main-4f2…"
//   review_state_tag(page, {"archived":true,"approved":true})
//     appends <b class="tag ok">archived approved</b>
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/browse/browse_context.h"
#include "node/pages/display_names.h"
#include "node/pages/notice_page.h"

namespace orvel {

class AccountService;

// The display names of every account that has one, and the store's
// generation, copied under the store's read lock, which is released before
// returning. Generation 0 and no names when `accounts` is null (no accounts
// file) or holds no store.
DisplayNames snapshot_display_names(const AccountService* accounts);

// Whether `review` is an object whose `key` is the JSON Boolean true.
bool review_flag(const nlohmann::json& review, std::string_view key);

// Appends <b class="tag {class}">{word}</b>:
//   archived and approved: ok "archived approved"; archived: muted "archived";
//   approved: ok "approved"; complete: danger "changes requested";
//   otherwise pending "open".
void review_state_tag(std::string& page, const nlohmann::json& review);

// Appends one <div class="v"> per listed reviewer (a non-text entry shows as
// "—"): the reviewer's display name, then the verdict tag ("tag ok" for
// Approve, "tag warn" otherwise) with a note when it has one, or "waiting".
// No reviewers: "unassigned", or nothing when verdicts were given anyway.
void render_verdicts_cell(std::string& page, const nlohmann::json& review, const DisplayNames& names);

// How many of a review's listed reviewers have answered: `total` counts the
// entries of `reviewers` (0 when it is no list), `answered` the text entries
// whose `verdicts` entry holds a text `verdict`.
struct AnsweredCount {
  size_t answered = 0;
  size_t total = 0;
};
AnsweredCount answered_count(const nlohmann::json& review);
// "{answered} of {total}".
std::string answered_text(const AnsweredCount& count);

// The id with the part after its last ':' cut to 12 characters and "…" when
// longer; an id without ':' unchanged.
std::string short_colon_id(std::string_view id);

// The 503 "Reviews are not enabled here" notice of a node without the
// platform, linking back to `repo` and to the repository list.
BrowsePage render_reviews_disabled(std::string_view repo, const RequestChrome& chrome);

}  // namespace orvel
