// The page of one review (/r/<owner>/<name>/review/<id>): what it proposes to
// land and where, its reviewers and their verdicts, the authority that lands
// it here, the diff it would land, its discussion and, when browser writes
// are on, the two passkey widgets the client script drives.
//
// The page never writes. For each verdict choice it prints the exact op bytes
// (`data-payload`) and the challenge to sign (`data-challenge`); the comment
// widget names the review (`data-review`) and the script asks /api/prepare
// for the op. The element ids and classes are the script's contract:
//
//   <div id="verdict" hidden data-user="…">
//     <button class="verdict ok" data-payload="…" data-challenge="…">Approve</button>
//     <button class="verdict danger" …>Request changes</button>
//     <p id="verdict-said" class="note" hidden></p></div>
//   <div id="comment" hidden data-review="…" data-user="…">
//     <textarea id="comment-body" …></textarea><p><button id="comment-go">Sign and post</button></p>
//     <p id="comment-said" class="note" hidden></p></div>
//
// Which review a reader may open: one whose target ref names this repository
// (the reader already holds read on it), or one naming no repository where
// the platform API would show it too: with no grants in force, to a holder of
// a node-wide grant, or to a reader listed among its reviewers (by name or as
// the operator of a listed channel). Anything else is the 404
// "no_such_review" notice, the same as an id the view does not hold.
//
// The diff never takes an option from the view: the destination ref must pass
// check_ref_name, and the range follows `--end-of-options`:
//   git diff --numstat --patch -z --end-of-options <base>...<oid>
//
// Locks: "view lock" only while the review is looked up and copied as JSON;
// the accounts locks only inside snapshot_display_names, after it; neither
// while git runs or the page is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/browse/browse_context.h"
#include "node/pages/notice_page.h"

namespace orvel {

// What the review page reads of the request, besides the route.
struct ReviewPageInputs {
  std::string_view user;            // "anon" on a node without an auth file
  const RepoOwners* owners = nullptr;  // the repository's owners; null: none
  const GrantTable* grants = nullptr;  // the grants in force; null: none configured
  bool browser_writes = false;
};

// Never fails: every refusal is a page (503 without the platform, 404 for a
// review this reader may not open here).
BrowsePage render_review_page(const std::filesystem::path& repo_dir, std::string_view repo, std::string_view id,
                              const std::optional<ViewAccess>& view, const ReviewPageInputs& in,
                              const RequestChrome& chrome);

// Whether a review naming no repository is shown to `user`: exactly when the
// platform API's read-grant filter would keep it in /api/view.
bool review_without_repo_visible(const GrantTable* grants, const std::string& user, const std::string& id,
                                 const nlohmann::json& review);

}  // namespace orvel
