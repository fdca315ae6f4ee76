/*
 * Turns a review's JSON into the small pieces a page shows: its state tag, its reviewers'
 * verdicts, a count of answers and shortened ids. Members are looked up leniently, so a missing
 * flag, verdict or note leads to a default and not to an error. Display names are copied out of
 * the account store beforehand and handed to the verdicts cell, which then needs no access to the
 * store. The notice for a node without reviews uses no review data at all.
 */
#include "node/browse/review_display.h"

#include <memory>

#include "common/json_members.h"
#include "node/accounts/account_service.h"
#include "node/accounts/account_store.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

DisplayNames snapshot_display_names(const AccountService* accounts) {
  DisplayNames out;
  // With no account service or no store the caller gets an empty name map, not an error.
  if (accounts == nullptr) return out;
  const std::shared_ptr<AccountStore> store = accounts->store();
  if (!store) return out;
  // Read before the copy: a caller comparing generations sees a change no
  // later than the names that carry it.
  out.generation = store->generation();
  store->read([&](const AccountsState& state) {
    for (const auto& [user, account] : state.accounts) {
      // Accounts without a display name are left out of the map.
      if (account.display_name) out.names.emplace(user, *account.display_name);
    }
    return 0;
  });
  return out;
}

bool review_flag(const nlohmann::json& review, std::string_view key) {
  const nlohmann::json* m = json_member(review, key);
  // A missing member or one that is not a boolean, such as the text "true", reads as false.
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

void review_state_tag(std::string& page, const nlohmann::json& review) {
  const bool archived = review_flag(review, "archived");
  const bool approved = review_flag(review, "approved");
  std::string_view cls, word;
  // Archived is tested first, so an archived review that was complete but not approved shows plain
  // "archived". For one not archived, approved wins over complete, and complete without approval
  // means changes were requested.
  if (archived) {
    cls = approved ? "ok" : "muted";
    word = approved ? "archived approved" : "archived";
  } else if (approved) {
    cls = "ok";
    word = "approved";
  } else if (review_flag(review, "complete")) {
    cls = "danger";
    word = "changes requested";
  } else {
    cls = "pending";
    word = "open";
  }
  page += "<b class=\"tag ";
  page += cls;
  page += "\">";
  page += word;
  page += "</b>";
}

void render_verdicts_cell(std::string& page, const nlohmann::json& review, const DisplayNames& names) {
  const nlohmann::json* reviewers = json_member(review, "reviewers");
  const nlohmann::json* verdicts = json_member(review, "verdicts");
  // Verdicts of another type are treated as missing, so the reviewers show as waiting.
  if (verdicts != nullptr && !verdicts->is_object()) verdicts = nullptr;
  if (reviewers == nullptr || !reviewers->is_array() || reviewers->empty()) {
    // With no reviewers but some verdicts the cell stays empty, since "unassigned" would
    // contradict them.
    if (verdicts == nullptr || verdicts->empty()) page += "<span class=\"muted\">unassigned</span>";
    return;
  }
  for (const nlohmann::json& reviewer : *reviewers) {
    // An entry that is not text still gets its row, under a dash.
    const std::string name = reviewer.is_string() ? reviewer.get<std::string>() : std::string(kEmDash);
    page += "<div class=\"v\">";
    page += escape_html(display_channel(name, names.names));
    const nlohmann::json* verdict = verdicts != nullptr ? json_member(*verdicts, name) : nullptr;
    if (verdict == nullptr) {
      page += " <span class=\"muted\">waiting</span>";
    } else {
      const std::string* word = json_text_member(*verdict, "verdict");
      // Only the exact word "Approve" gets the ok tag; another word, or a verdict without one,
      // gets the warning tag.
      page += word != nullptr && *word == "Approve" ? " <b class=\"tag ok\">" : " <b class=\"tag warn\">";
      page += word != nullptr ? escape_html(*word) : std::string(kEmDash);
      page += "</b>";
      const std::string* note = json_text_member(*verdict, "note");
      // A note that is just a dash stands for no note and is not printed.
      if (note != nullptr && !note->empty() && *note != kEmDash) {
        page += " <span class=\"muted\">";
        page += escape_html(*note);
        page += "</span>";
      }
    }
    page += "</div>";
  }
}

AnsweredCount answered_count(const nlohmann::json& review) {
  AnsweredCount count;
  const nlohmann::json* reviewers = json_member(review, "reviewers");
  if (reviewers == nullptr || !reviewers->is_array()) return count;
  // The total takes in entries that are not text, though these cannot be answered. Reviewers "a",
  // "b" and 3 with a worded verdict from "a" alone give "1 of 3".
  count.total = reviewers->size();
  const nlohmann::json* verdicts = json_member(review, "verdicts");
  for (const nlohmann::json& reviewer : *reviewers) {
    if (!reviewer.is_string()) continue;
    const nlohmann::json* verdict = verdicts != nullptr ? json_member(*verdicts, reviewer.get<std::string>()) : nullptr;
    if (verdict != nullptr && json_text_member(*verdict, "verdict") != nullptr) ++count.answered;
  }
  return count;
}

std::string answered_text(const AnsweredCount& count) {
  return std::to_string(count.answered) + " of " + std::to_string(count.total);
}

std::string short_colon_id(std::string_view id) {
  // Splits at the last colon, so everything up to it is kept whole. "x:0123456789abcdef" becomes
  // "x:0123456789ab" and an ellipsis; twelve characters or fewer after the colon, or an id with no
  // colon, stay unchanged.
  const size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return std::string(id);
  const std::string_view after = id.substr(colon + 1);
  if (count_chars(after) <= 12) return std::string(id);
  std::string out(id.substr(0, colon + 1));
  out += take_chars(after, 12);
  out += kEllipsis;
  return out;
}

BrowsePage render_reviews_disabled(std::string_view repo, const RequestChrome& chrome) {
  Notice notice;
  notice.code = "platform_disabled";
  notice.what_happened =
      "This node serves git, but its platform API is switched off, so it holds no reviews to show you. "
      "Nothing is broken and nothing was lost.";
  notice.what_to_do =
      "Browse the code instead \xE2\x80\x94 the link above works. Reviews appear here only once the operator "
      "restarts this node with the platform API on.";
  notice.expected = "a node started with the platform API enabled";
  notice.found = "a git-only node";
  const std::vector<NoticeLink> links = {{"/r/" + std::string(repo), "this repository"},
                                         {"/r/", "all repositories"}};
  BrowsePage page;
  page.html = render_notice_page("Reviews are not enabled here", 503, notice, links, chrome);
  // Repeats the 503 given to the notice, so that the response's status and the page agree.
  page.status = 503;
  return page;
}

}  // namespace orvel
