// The review display pieces: state tags and verdict cells from review JSON
// (including documents of the wrong shape), short ids, the display-name
// snapshot over a real account store, and the git-only notice.
#include "node/browse/review_display.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "node/accounts/account_service.h"
#include "node/accounts/account_store.h"

namespace orvel {
namespace {

using nlohmann::json;

// Archived is looked at first and approved second; complete matters only when neither is true. An
// archived review therefore never reads as "changes requested", even with complete set, and
// approved decides whether its tag is ok or muted. A missing flag counts as false, which is why
// {"complete": true} alone gives the danger tag.
TEST(ReviewStateTag, PicksClassAndWordFromArchivedApprovedComplete) {
  struct Case {
    json review;
    const char* expected;
  };
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // string, so these rows build objects; the array row has to ask for json::array.
  const Case cases[] = {
      {{{"archived", true}, {"approved", true}, {"complete", false}}, "<b class=\"tag ok\">archived approved</b>"},
      {{{"archived", true}, {"approved", false}, {"complete", true}}, "<b class=\"tag muted\">archived</b>"},
      {{{"archived", false}, {"approved", true}}, "<b class=\"tag ok\">approved</b>"},
      {{{"complete", true}}, "<b class=\"tag danger\">changes requested</b>"},
      {{{"complete", false}}, "<b class=\"tag pending\">open</b>"},
      // Flags count only as the JSON Boolean true.
      {{{"archived", "true"}, {"approved", 1}, {"complete", "yes"}}, "<b class=\"tag pending\">open</b>"},
      {json::array({1, 2}), "<b class=\"tag pending\">open</b>"},
      {json("not an object"), "<b class=\"tag pending\">open</b>"},
  };
  for (const Case& c : cases) {
    std::string page;
    review_state_tag(page, c.review);
    EXPECT_EQ(page, c.expected) << c.review.dump();
  }
}

// Rows follow the order of the reviewers array, and each verdict is looked up by the raw reviewer
// text. For "ops/agent-7" only the part before the slash is swapped for a display name, after the
// lookup key is settled. A verdict from someone unlisted yields no row: with no reviewers but a
// verdict by "x" the cell is empty, while with no verdicts at all it says "unassigned".
TEST(RenderVerdictsCell, ShowsEachReviewerWithVerdictNoteOrWaiting) {
  // Only "ops" has a display name, so the other reviewers show their raw names. The 3 is the
  // snapshot's generation and appears in no expected cell.
  const DisplayNames names{3, {{"ops", "Operations <team>"}}};
  struct Case {
    json review;
    const char* expected;
  };
  const Case cases[] = {
      {{{"reviewers", json::array({"ops/agent-7", "bob", "carol"})},
        {"verdicts",
         {{"ops/agent-7", {{"verdict", "Approve"}, {"note", "looks <fine>"}}},
          {"bob", {{"verdict", "RequestChanges"}, {"note", "\xE2\x80\x94"}}}}}},
       "<div class=\"v\">Operations &lt;team&gt;/agent-7 <b class=\"tag ok\">Approve</b>"
       " <span class=\"muted\">looks &lt;fine&gt;</span></div>"
       "<div class=\"v\">bob <b class=\"tag warn\">RequestChanges</b></div>"
       "<div class=\"v\">carol <span class=\"muted\">waiting</span></div>"},
      // A non-text reviewer shows as a dash and finds the verdict keyed by it;
      // a verdict without a text shows a dash in a warn tag; an empty note
      // shows nothing.
      {{{"reviewers", json::array({42, "dan"})},
        {"verdicts", {{"\xE2\x80\x94", {{"verdict", "Approve"}}}, {"dan", {{"verdict", 7}, {"note", ""}}}}}},
       "<div class=\"v\">\xE2\x80\x94 <b class=\"tag ok\">Approve</b></div>"
       "<div class=\"v\">dan <b class=\"tag warn\">\xE2\x80\x94</b></div>"},
      {{{"reviewers", json::array({"eve"})}, {"verdicts", {{"eve", "Approve"}}}},
       "<div class=\"v\">eve <b class=\"tag warn\">\xE2\x80\x94</b></div>"},
      {{{"reviewers", json::array()}}, "<span class=\"muted\">unassigned</span>"},
      {{{"reviewers", json::array()}, {"verdicts", {{"x", {{"verdict", "Approve"}}}}}}, ""},
      {{{"reviewers", "eve"}, {"verdicts", json::object()}}, "<span class=\"muted\">unassigned</span>"},
      {json(17), "<span class=\"muted\">unassigned</span>"},
  };
  for (const Case& c : cases) {
    std::string page;
    render_verdicts_cell(page, c.review, names);
    EXPECT_EQ(page, c.expected) << c.review.dump();
  }
}

// The limit counts characters, not bytes: twelve two-byte letters after the colon stay whole, and
// a thirteenth character brings the cut and the ellipsis. In "a:b:cdefghijklmnopq" the tail has 15
// characters, so it ends at "n". Without a colon the id is left alone at any length.
TEST(ShortColonId, CutsThePartAfterTheLastColonToTwelveCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"no-colon-at-all-and-quite-long", "no-colon-at-all-and-quite-long"},
      {"o/n:123456789012", "o/n:123456789012"},
      {"o/n:1234567890123", "o/n:123456789012\xE2\x80\xA6"},
      {"a:b:cdefghijklmnopq", "a:b:cdefghijklmn\xE2\x80\xA6"},
      {"r:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "r:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"r:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x",
       "r:\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"ends:", "ends:"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(short_colon_id(id), expected) << id;
}

TEST(SnapshotDisplayNames, CopiesOnlyAccountsWithADisplayName) {
  // A null service is a valid argument and gives generation 0 with no names.
  EXPECT_EQ(snapshot_display_names(nullptr).generation, 0u);
  EXPECT_TRUE(snapshot_display_names(nullptr).names.empty());

  AccountsState state;
  state.accounts["ada"].display_name = "Ada L.";
  // Indexing the map is enough to create the account, so bob exists with an empty display name.
  state.accounts["bob"];  // no display name
  state.accounts["cy"].display_name = "Cy";
  AccountStoreConfig config;
  // The state is handed to the store directly, so the test needs no accounts file at this path.
  config.file_path = "/nonexistent/accounts.json";
  AccountStoreService service(std::make_shared<AccountStore>(config, state));
  const DisplayNames names = snapshot_display_names(&service);
  EXPECT_EQ(names.generation, service.generation());
  const std::map<std::string, std::string> expected = {{"ada", "Ada L."}, {"cy", "Cy"}};
  // Comparing the whole map also fails if bob turns up with an empty name.
  EXPECT_EQ(names.names, expected);
}

TEST(RenderReviewsDisabled, IsA503NoticeLinkingBackToTheRepositoryThenTheList) {
  const BrowsePage page = render_reviews_disabled("team/tools", RequestChrome{});
  EXPECT_EQ(page.status, 503);
  EXPECT_FALSE(page.etag.has_value());
  const size_t repo_link = page.html.find("href=\"/r/team/tools\"");
  // The search starts at the repository link, so a list link that came only before it would not be
  // found. The closing quote in the pattern keeps it from matching the repository link itself.
  const size_t list_link = page.html.find("href=\"/r/\"", repo_link);
  ASSERT_NE(repo_link, std::string::npos) << page.html;
  ASSERT_NE(list_link, std::string::npos) << page.html;
  EXPECT_NE(page.html.find("platform_disabled"), std::string::npos);
  EXPECT_NE(page.html.find("a git-only node"), std::string::npos);
}

}  // namespace
}  // namespace orvel
