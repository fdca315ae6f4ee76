// Addresses of the repository pages: one table of targets and the route each
// names (or none), then the decoders and the site-repository mapping.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "node/browse/browse_route.h"
#include "node/http/query_string.h"

namespace orvel {
namespace {

using R = BrowseRoute;

// The same 40 digits in both letter cases. The table asks for a commit by the upper-case id and
// expects the lower-case one in the route, which fixes that ids are folded to lower case while
// parsing.
const std::string kUpperOid = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kLowerOid = "0123456789abcdef0123456789abcdef01234567";

// The outer braces build the route and the inner ones pick its alternative, so a Tree never
// compares equal to a Blob with the same three strings.
R tree(std::string repo, std::string rev, std::string path) { return R{R::Tree{repo, rev, path}}; }
// A repository's front page has no alternative of its own: it is a Tree at "HEAD" with an empty
// path, so "/r/team/tools" and tree("team/tools", "HEAD", "") are one route.
R front(std::string repo) { return tree(repo, "HEAD", ""); }

struct RouteCase {
  // The raw request target with its escapes, query and fragment still in place; the parser has to
  // take them off itself.
  std::string target;
  // nullopt means that the target names no page, which differs from a page with empty fields such
  // as RepoList{""}.
  std::optional<R> route;
};

// Path and query follow different rules here. A bad escape in a path segment refuses the whole
// address, while a bad filter ("?q=%ZZ") only falls back to the empty filter. A tree may have an
// empty path, a blob may not. Commit ids pass with 40 or 64 hex digits (40 + 24 in the long case);
// 39 and 41 are refused.
TEST(BrowseRoutes, AddressTable) {
  // One character past the longest review id accepted; together with the 512 below it pins the
  // limit from both sides.
  const std::string long_id(513, 'x');
  const std::string id_512(512, 'x');
  // Order matters only to the reader, as each row is parsed on its own. In the filter rows '+'
  // becomes a blank and outer blanks go, so "+a+b+" gives "a b". An unknown "in=" value in the
  // search rows selects FileNames instead of refusing the page.
  const RouteCase cases[] = {
      // The repository list, its filter ('/' kept), and the reviews owed.
      {"/", R{R::RepoList{""}}},
      {"", R{R::RepoList{""}}},
      {"/index.html?q=tools", R{R::RepoList{"tools"}}},
      {"/r", R{R::RepoList{""}}},
      {"/r/?q=team%2Ftools", R{R::RepoList{"team/tools"}}},
      {"/r/?q=+a+b+", R{R::RepoList{"a b"}}},
      {"/r/?q=%ZZ", R{R::RepoList{""}}},
      {"/r/?q=a%0Ab", R{R::RepoList{""}}},
      {"/reviews", R{R::ReviewsOwed{}}},
      {"/reviews/", std::nullopt},
      {"/status", std::nullopt},
      // Owner and name.
      {"/r/team", std::nullopt},
      {"/r/team/", std::nullopt},
      {"/rteam/tools", front("team/tools")},
      {"/r/team/tools", front("team/tools")},
      {"/r/team/tools/", front("team/tools")},
      {"/r/team/tools//x", front("team/tools")},
      {"/r/team/tools?x=1#frag", front("team/tools")},
      {"/r/.hidden/tools/tree/main", std::nullopt},
      {"/r/team/.tools", std::nullopt},
      {"/r/team/tools.x/tree/main", tree("team/tools.x", "main", "")},
      {"/r/te%20am/tools", std::nullopt},
      {"/r/team%2Fx/tools", std::nullopt},
      {"/r/%74eam/tools/tree/main", tree("team/tools", "main", "")},
      // Git paths belong to the gateway.
      {"/r/team/tools.git", std::nullopt},
      {"/r/team/tools.git/info/refs", std::nullopt},
      {"/team/tools.git/info/refs?service=git-upload-pack", std::nullopt},
      // Tree and blob.
      {"/r/team/tools/tree", std::nullopt},
      {"/r/team/tools/tree/main", tree("team/tools", "main", "")},
      {"/r/team/tools/tree/main/", tree("team/tools", "main", "")},
      {"/r/team/tools/tree/main/src/lib", tree("team/tools", "main", "src/lib")},
      {"/r/team/tools/tree/main/src/", std::nullopt},
      {"/r/team/tools/tree/main/a%20b/%E2%9C%93", tree("team/tools", "main", "a b/\u2713")},
      {"/r/team/tools/tree/main/a%2Fb", std::nullopt},
      {"/r/team/tools/tree/main/..", std::nullopt},
      {"/r/team/tools/tree/main/-x", std::nullopt},
      {"/r/team/tools/tree/feature%2Fx", std::nullopt},
      {"/r/team/tools/tree/-main", std::nullopt},
      {"/r/team/tools/tree/a..b", std::nullopt},
      {"/r/team/tools/tree/main.lock", std::nullopt},
      {"/r/team/tools/blob/main", std::nullopt},
      {"/r/team/tools/blob/main/", std::nullopt},
      {"/r/team/tools/blob/main/src/a.c", R{R::Blob{"team/tools", "main", "src/a.c"}}},
      {"/r/team/tools/blob/v1.0/%2A%3F%5B.txt", R{R::Blob{"team/tools", "v1.0", "*?[.txt"}}},
      // History and single commits.
      {"/r/team/tools/commits", std::nullopt},
      {"/r/team/tools/commits/main", R{R::Commits{"team/tools", "main"}}},
      {"/r/team/tools/commits/main/", R{R::Commits{"team/tools", "main"}}},
      {"/r/team/tools/commits/main/x", std::nullopt},
      {"/r/team/tools/commit/" + kUpperOid, R{R::Commit{"team/tools", kLowerOid}}},
      {"/r/team/tools/commit/" + kLowerOid.substr(1), std::nullopt},
      {"/r/team/tools/commit/" + kLowerOid + "0", std::nullopt},
      {"/r/team/tools/commit/" + kLowerOid + kLowerOid.substr(0, 24), R{R::Commit{"team/tools", kLowerOid + kLowerOid.substr(0, 24)}}},
      {"/r/team/tools/commit/main", std::nullopt},
      // Special tails: exact, and only where owner and name stand undecoded.
      {"/r/team/tools/reviews", R{R::RepoReviews{"team/tools"}}},
      {"/r/team/tools/contribute", R{R::Contribute{"team/tools"}}},
      {"/r/team/tools/reviews/", std::nullopt},
      {"/r/team/tools/contribute/", std::nullopt},
      {"/r/%74eam/tools/reviews", std::nullopt},
      {"/r/team/tools/review/a%2Fb", R{R::Review{"team/tools", "a/b"}}},
      {"/r/team/tools/review/rev-1/part", R{R::Review{"team/tools", "rev-1/part"}}},
      {"/r/team/tools/review/", std::nullopt},
      {"/r/team/tools/review/a//b", std::nullopt},
      {"/r/team/tools/review/a/../b", std::nullopt},
      {"/r/team/tools/review/a%5Cb", std::nullopt},
      {"/r/team/tools/review/" + id_512, R{R::Review{"team/tools", id_512}}},
      {"/r/team/tools/review/" + long_id, std::nullopt},
      // Search.
      {"/r/team/tools/search/main?q=a%2Fb&in=code", R{R::Search{"team/tools", "main", "a/b", SearchScope::Code}}},
      {"/r/team/tools/search/main?in=commits", R{R::Search{"team/tools", "main", "", SearchScope::Commits}}},
      {"/r/team/tools/search/main?in=other", R{R::Search{"team/tools", "main", "", SearchScope::FileNames}}},
      {"/r/team/tools/search/main/x", std::nullopt},
      {"/r/team/tools/other/main", std::nullopt},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed target tells which row failed.
  for (const RouteCase& c : cases) {
    EXPECT_EQ(parse_browse_route(c.target), c.route) << c.target;
  }
}

// Refusal is judged on the decoded text. "a%C2%85b" is well-formed UTF-8 but decodes to the
// control character U+0085, so a check for low bytes alone would miss it. '+' stays a plus, since
// it stands for a blank only in queries, and an empty segment decodes to an empty string, not to
// nullopt.
TEST(BrowseRoutes, SegmentDecodingRefusesWhatCouldChangeTheAddress) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"caf%C3%A9", "caf\u00e9"},
      {"%41%61", "Aa"},
      {"a+b", "a+b"},
      {"a%2Fb", std::nullopt},   // an encoded separator
      {"a%2", std::nullopt},     // short escape
      {"%ZZ", std::nullopt},
      {"%+1", std::nullopt},     // a sign is no hex digit
      {"%C3", std::nullopt},     // not UTF-8
      {"a%00b", std::nullopt},   // control characters
      {"a%7Fb", std::nullopt},
      {"a%C2%85b", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_path_segment(in), out) << in;
}

// Trailing slashes are dropped before the result is judged: "ops/ci//" becomes "ops/ci", and "///"
// has nothing left and is refused. An empty segment in the middle is kept, so "ops//ci" comes back
// unchanged.
TEST(BrowseRoutes, ChannelTails) {
  // One past the limit of 128, which the table also tries with exactly 128 characters.
  const std::string long_tail(129, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ops", "ops"},
      {"ops%2Fci", std::nullopt},  // an encoded '/' is refused, as in every segment
      {"ops/ci", "ops/ci"},
      {"ops/ci//", "ops/ci"},
      {"ops//ci", "ops//ci"},
      {"%ZZ", std::nullopt},
      {"///", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {long_tail, std::nullopt},
      {"caf%C3%A9", "caf\u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_channel_path(in), out) << in;
}

// With a site repository set, a parsed route is either kept, replaced by the front page or
// dropped. Only the repository list is replaced, and its filter "x" is lost on the way. Routes
// that carry a repository name must carry exactly the site's.
TEST(BrowseRoutes, SiteRepositoryMapping) {
  const std::string site = "team/site";
  EXPECT_EQ(route_for_site_repo(R{R::RepoList{"x"}}, site), front(site));
  EXPECT_EQ(route_for_site_repo(R{R::ReviewsOwed{}}, site), R{R::ReviewsOwed{}});
  EXPECT_EQ(route_for_site_repo(tree(site, "main", "a"), site), tree(site, "main", "a"));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside Review{site, "x"} would otherwise split the macro's arguments.
  EXPECT_EQ(route_for_site_repo(R{R::Review{site, "x"}}, site), (R{R::Review{site, "x"}}));
  EXPECT_EQ(route_for_site_repo(tree("team/other", "main", ""), site), std::nullopt);
  // "team/sitex" starts with the whole of "team/site", so comparing by prefix instead of by
  // equality would let it through.
  EXPECT_EQ(route_for_site_repo(R{R::Search{"team/sitex", "main", "", SearchScope::Code}}, site), std::nullopt);
}

// Accepted is "/owner/name.git" with at most one trailing slash, and the query is discarded. Just
// the last ".git" is cut, so "site.js.git" leads to "site.js". Escapes are not decoded here:
// "t%6Fols" is refused although it would spell "tools".
TEST(BrowseRoutes, CloneAddressesLeadToTheRepositoryPage) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/team/tools.git", "/r/team/tools"},
      {"/team/tools.git/", "/r/team/tools"},
      {"/team/tools.git?x=1", "/r/team/tools"},
      {"/team/site.js.git", "/r/team/site.js"},
      // git's own requests under the address stay git's.
      {"/team/tools.git/info/refs?service=git-upload-pack", std::nullopt},
      {"/team/tools.git/HEAD", std::nullopt},
      {"/team/tools.git//", std::nullopt},
      // Names the pages would refuse lead nowhere.
      {"/tools.git", std::nullopt},
      {"/a/b/c.git", std::nullopt},
      {"/team/.git", std::nullopt},
      {"/team/.hidden.git", std::nullopt},
      {"/../tools.git", std::nullopt},
      {"/team/t%6Fols.git", std::nullopt},
      {"/team/tools", std::nullopt},
      {"team/tools.git", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clone_address_page(in), out) << in;
}

// Both functions read the same target, but query_param refuses a value holding a '/', while
// query_text_param returns it whether it came escaped or plain. Callers that relied on the
// narrower grammar would be affected by merging the two.
TEST(BrowseRoutes, QueryParamKeepsItsGrammarWhileTextValuesKeepSlashes) {
  EXPECT_EQ(http::query_param("/x?q=team%2Ftools", "q"), std::nullopt);
  EXPECT_EQ(http::query_text_param("/x?q=team%2Ftools", "q"), "team/tools");
  EXPECT_EQ(http::query_text_param("/x?q=team/tools", "q"), "team/tools");
  EXPECT_EQ(http::query_text_param("/x?q=%ZZ", "q"), std::nullopt);
  // %09 is a tab: the escape itself is well formed, and the value is refused for the control
  // character it decodes to.
  EXPECT_EQ(http::query_text_param("/x?q=a%09", "q"), std::nullopt);
  // The '+' decodes to a blank, and a value of nothing but blanks counts as absent, not as an
  // empty string.
  EXPECT_EQ(http::query_text_param("/x?q=+", "q"), std::nullopt);
}

}  // namespace
}  // namespace orvel
