// The grants each API request needs, and the paging of the view and review
// documents: pure tables, no node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/api/api_classify.h"
#include "node/api/api_paging.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

// Expected repository names are written without ".git", because the classifier is expected to drop
// that suffix.
RequiredGrant repo(const std::string& name, GrantLevel level) { return {GrantTarget::repository(name), level}; }
RequiredGrant node(GrantLevel level) { return {GrantTarget::node(), level}; }

// Wraps an op the way a submit body carries it, as hex of the encoded op. The key and signature
// are dummies, and the tables still expect a full classification, so grants must not depend on a
// valid signature.
std::string envelope_of(OpKind kind) {
  ViewOp op;
  op.kind = std::move(kind);
  nlohmann::json e = {{"channel", "ops/a"}, {"payload_hex", hex_lower(encode_view_op(op))}, {"key_id", "k"},
                      {"signature_hex", "00"}};
  return e.dump();
}

// Twenty bytes is the length of a SHA-1 digest. The content does not matter to these tests.
ContentHash some_hash() { return ContentHash{kCodecGitSha1, std::string(20, '\x01')}; }

// The view holds review r1 on team/app.git and r2 without a target ref.
const ReviewTargetRef kReviews = [](std::string_view id) -> std::optional<std::string> {
  if (id == "r1") return std::string("team/app.git:refs/heads/main");
  // A review without a target ref and an unknown review give the same answer, so the classifier
  // cannot tell them apart and falls back to the node for both.
  return std::nullopt;
};

// The repository is found differently per kind: the part before ':' of a ref, the first two
// segments of a workspace name, or the target ref of a review looked up by id. "team/app/ws-1"
// gives team/app. If none is found, the op keeps its level but asks for it on the node.
TEST(ApiClassify, OneOpAsksForItsKindsLevelOnTheRepositoryItNames) {
  struct Case {
    const char* what;
    std::string body;
    RequiredGrant expected;
  };
  // Comments and vouches ask for Read, the other kinds here for Write. A body that cannot be
  // decoded asks for Write on the node, so malformed input does not lower the requirement.
  const Case cases[] = {
      {"SetRef", envelope_of(op::SetRef{"team/app.git:refs/heads/main", some_hash(), std::nullopt}),
       repo("team/app", GrantLevel::Write)},
      {"SetRef without ':'", envelope_of(op::SetRef{"refs/heads/main", some_hash(), std::nullopt}),
       node(GrantLevel::Write)},
      {"workspace head", envelope_of(op::SetWorkspaceHead{"team/app/ws-1", some_hash(), std::nullopt}),
       repo("team/app", GrantLevel::Write)},
      {"workspace of one segment", envelope_of(op::DeleteWorkspace{"team"}), node(GrantLevel::Write)},
      {"review request with a target ref",
       envelope_of(op::RequestReview{"r9", some_hash(), {}, std::string("team/app.git:refs/heads/x")}),
       repo("team/app", GrantLevel::Write)},
      {"review request without one", envelope_of(op::RequestReview{"r9", some_hash(), {}, std::nullopt}),
       node(GrantLevel::Write)},
      {"comment on a known review", envelope_of(op::PostComment{"r1", "c", "ops/a", "hi"}),
       repo("team/app", GrantLevel::Read)},
      {"comment on an unknown review", envelope_of(op::PostComment{"nope", "c", "ops/a", "hi"}),
       node(GrantLevel::Read)},
      {"archive a known review", envelope_of(op::ArchiveReview{"r1", false}), repo("team/app", GrantLevel::Write)},
      {"provenance", envelope_of(op::RecordProvenance{"team/app/x", "k", "b"}), repo("team/app", GrantLevel::Write)},
      {"vouch", envelope_of(op::Vouch{"a", "b", ""}), node(GrantLevel::Read)},
      {"bind key", envelope_of(op::BindKey{"op", some_hash(), std::nullopt}), node(GrantLevel::Write)},
      {"not JSON", "{", node(GrantLevel::Write)},
      {"payload not hex", R"({"payload_hex":"zz"})", node(GrantLevel::Write)},
      {"payload not an op", R"({"payload_hex":"7b7d"})", node(GrantLevel::Write)},
      {"payload_hex a number", R"({"payload_hex":7})", node(GrantLevel::Write)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto required = classify_api_request("POST", "/api/submit", c.body, kReviews);
    // Without a value the dereference below would be undefined, so the row stops here. The trace
    // names the row in the failure message.
    ASSERT_TRUE(required);
    EXPECT_EQ(*required, std::vector<RequiredGrant>{c.expected});
  }
}

TEST(ApiClassify, ABatchMergesEqualRequirementsInFirstSeenOrder) {
  const std::string a = envelope_of(op::SetRef{"team/app.git:refs/heads/a", some_hash(), std::nullopt});
  // This ref omits ".git" where the one above has it. Both have to resolve to team/app, or the
  // first case would yield two grants.
  const std::string b = envelope_of(op::SetRef{"team/app:refs/heads/b", some_hash(), std::nullopt});
  const std::string c = envelope_of(op::PostComment{"r1", "c", "ops/a", "x"});
  const std::string d = envelope_of(op::SetRef{"web/site.git:refs/heads/a", some_hash(), std::nullopt});
  struct Case {
    const char* what;
    std::string body;
    std::vector<RequiredGrant> expected;
  };
  // Grants merge just when target and level are both equal. In the second case four ops give three
  // grants: Read and Write on team/app stay separate, and the repeated comment adds nothing. An
  // empty or unreadable batch asks for Write on the node, since an empty list would mean that
  // nothing is required.
  const Case cases[] = {
      {"two ops on one repository", "{\"ops\":[" + a + "," + b + "]}", {repo("team/app", GrantLevel::Write)}},
      {"levels and repositories in order",
       "{\"ops\":[" + c + "," + a + "," + d + "," + c + "]}",
       {repo("team/app", GrantLevel::Read), repo("team/app", GrantLevel::Write), repo("web/site", GrantLevel::Write)}},
      {"empty ops", R"({"ops":[]})", {node(GrantLevel::Write)}},
      {"ops not an array", R"({"ops":{}})", {node(GrantLevel::Write)}},
      {"not JSON", "ops", {node(GrantLevel::Write)}},
  };
  // The loop variable hides the string c above, whose text has already been copied into the
  // bodies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto required = classify_api_request("POST", "/api/submit-batch", c.body, kReviews);
    ASSERT_TRUE(required);
    EXPECT_EQ(*required, c.expected);
  }
}

TEST(ApiClassify, TheTableIsAlsoTheListOfEndpoints) {
  using Grants = std::vector<RequiredGrant>;
  // Three outcomes have to stay distinct: no value for an unknown endpoint, an empty list for a
  // known one that needs no grant, and a list of grants.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::optional<Grants> expected;  // nothing: no such endpoint
  };
  // Matching differs by endpoint: /api/logbook gets the same grant as /api/log, while /api/repos
  // is refused once a query is added and /api/submit once a slash is added. Where the body names a
  // repository, a missing or non-string name moves the requirement to the node at the same level,
  // as with Own for the queue run.
  const Case cases[] = {
      {"GET", "/api/log?from=3", "", Grants{node(GrantLevel::Auditor)}},
      {"GET", "/api/logbook", "", Grants{node(GrantLevel::Auditor)}},
      {"GET", "/api/view?limit=2", "", Grants{}},
      {"GET", "/api/reviews?reviewer=a", "", Grants{}},
      {"GET", "/api/repos", "", Grants{}},
      {"GET", "/api/repos?x=1", "", std::nullopt},
      {"GET", "/api/ref-agreement", "", Grants{node(GrantLevel::Auditor)}},
      {"GET", "/api/submit", "", std::nullopt},
      {"PUT", "/api/view", "", std::nullopt},
      {"HEAD", "/api/view", "", std::nullopt},
      {"POST", "/api/repo", "", Grants{node(GrantLevel::Write)}},
      {"POST", "/api/submit/", "", std::nullopt},
      {"POST", "/api/appeal", "", Grants{}},
      {"POST", "/api/workspace", R"({"repo":"team/app.git"})", Grants{repo("team/app", GrantLevel::Write)}},
      {"POST", "/api/workspace/archive", R"({"repo":5})", Grants{node(GrantLevel::Write)}},
      {"POST", "/api/queue/run", R"({"repo":"team/app"})", Grants{repo("team/app", GrantLevel::Own)}},
      {"POST", "/api/queue/run", "nope", Grants{node(GrantLevel::Own)}},
      {"POST", "/api/accounts/invite", "", Grants{node(GrantLevel::Write)}},
      {"POST", "/api/accounts/redeem", "", Grants{}},
      {"POST", "/api/git-update", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Comparing the optionals directly covers rows without a value too, so no dereference is
    // needed.
    EXPECT_EQ(classify_api_request(c.method, c.target, c.body, kReviews), c.expected);
  }
}

TEST(FindQueryParam, ReadsTheFirstPieceNamedSoAsAnUnsignedNumber) {
  struct Case {
    const char* target;
    std::optional<uint64_t> expected;
  };
  // A bare "limit" without '=' is skipped and the search goes on, but "limit=abc" ends it with no
  // value even though "limit=9" follows. One leading '+' is accepted if digits come after it.
  // Names are compared whole and without percent-decoding. The largest 64-bit value is read, and
  // one more gives no value instead of wrapping to 0.
  const Case cases[] = {
      {"/api/view?limit=20", 20},
      {"/api/view?limit=+20", 20},
      {"/api/view?x=1&limit=7&limit=9", 7},
      {"/api/view?limit=abc&limit=9", std::nullopt},
      {"/api/view?limit", std::nullopt},
      {"/api/view?limit&limit=4", 4},
      {"/api/view?limit=", std::nullopt},
      {"/api/view?limit=+", std::nullopt},
      {"/api/view?limit=-1", std::nullopt},
      {"/api/view?limit=18446744073709551615", UINT64_MAX},
      {"/api/view?limit=18446744073709551616", std::nullopt},
      {"/api/view?xlimit=5", std::nullopt},
      {"/api/view?lim%69t=5", std::nullopt},
      {"/api/view", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(find_query_param(c.target, "limit"), c.expected);
  }
}

// Parsing throws if the result is not JSON, so this helper suits object documents. The test for
// untouched bodies compares raw text instead.
nlohmann::json paged(const std::string& target, const nlohmann::json& doc) {
  return nlohmann::json::parse(page_document(target, doc.dump()));
}

TEST(PageDocument, CutsEachSectionAndLinksTheNextPage) {
  // The sections differ in size and type on purpose: three refs and one review show that one page
  // window is applied to each section separately, while the array and the string must not be cut.
  const nlohmann::json doc = {{"refs", {{"a", 1}, {"b", 2}, {"c", 3}}},
                              {"reviews", {{"r", 1}}},
                              {"checks", nlohmann::json::array()},
                              {"head", "x"}};
  struct Case {
    const char* target;
    nlohmann::json refs;
    // Counts what was left out on both sides of the page: with offset 2 and limit 1, c is kept and
    // a and b make 2. The single review lies before that offset, so it counts as 1.
    uint64_t refs_omitted;
    uint64_t reviews_omitted;
    uint64_t limit, offset;
    // The link is null once no section reaches past the page. With limit 2 the three refs go on,
    // so the next offset is 0 + 2 = 2.
    nlohmann::json next;
  };
  // A readable limit is held between 1 and 1000, so 0 becomes 1 and 5000 becomes 1000, and the
  // link carries the adjusted value. An unreadable limit falls back to 200 and an unreadable
  // offset to 0. In the last row, offset plus limit would wrap to 199 in 64 bits, yet the page
  // must be empty with no next link.
  const Case cases[] = {
      {"/api/view", {{"a", 1}, {"b", 2}, {"c", 3}}, 0, 0, 200, 0, nullptr},
      {"/api/view?offset=2&limit=1", {{"c", 3}}, 2, 1, 1, 2, nullptr},
      {"/api/view?limit=2", {{"a", 1}, {"b", 2}}, 1, 0, 2, 0, "/api/view?limit=2&offset=2"},
      {"/api/view?limit=1&offset=1", {{"b", 2}}, 2, 1, 1, 1, "/api/view?limit=1&offset=2"},
      {"/api/view?limit=0", {{"a", 1}}, 2, 0, 1, 0, "/api/view?limit=1&offset=1"},
      {"/api/view?limit=5000", {{"a", 1}, {"b", 2}, {"c", 3}}, 0, 0, 1000, 0, nullptr},
      {"/api/view?limit=many", {{"a", 1}, {"b", 2}, {"c", 3}}, 0, 0, 200, 0, nullptr},
      {"/api/view?offset=-1", {{"a", 1}, {"b", 2}, {"c", 3}}, 0, 0, 200, 0, nullptr},
      {"/api/view?offset=18446744073709551615", nlohmann::json::object(), 3, 1, 200, UINT64_MAX, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // It is not const because reading a missing key from a const json is undefined, while here it
    // gives null and the comparison fails cleanly.
    nlohmann::json out = paged(c.target, doc);
    EXPECT_EQ(out["refs"], c.refs);
    EXPECT_EQ(out["refs_omitted"], c.refs_omitted);
    EXPECT_EQ(out["reviews_omitted"], c.reviews_omitted);
    EXPECT_FALSE(out.contains("checks_omitted"));  // not an object: skipped
    // A section absent from the document must not gain a count either.
    EXPECT_FALSE(out.contains("workspaces_omitted"));
    EXPECT_EQ(out["head"], "x");
    // The whole object is compared, so an additional paging field would fail too.
    EXPECT_EQ(out["paging"], (nlohmann::json{{"format_version", 1}, {"limit", c.limit}, {"offset", c.offset},
                                             {"next", c.next}}));
  }
}

TEST(PageDocument, LeavesABodyThatIsNoObjectAlone) {
  // The bytes have to come back unchanged, both for valid JSON that is not an object and for text
  // that does not parse.
  EXPECT_EQ(page_document("/api/view", "[1,2]"), "[1,2]");
  EXPECT_EQ(page_document("/api/view", "not json"), "not json");
}

}  // namespace
}  // namespace orvel
