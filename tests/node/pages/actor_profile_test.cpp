// The actor profile from tables of view documents (what counts for a channel,
// what only for its operator, what makes a name known), and the profile page
// rendered from profiles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/pages/actor_profile.h"
#include "node/pages/profile_page.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::has;
using nlohmann::json;

// The whole object is compared, so a counter that goes missing or an extra field fails here as
// well as a wrong value.
TEST(ActorProfile, AnEmptyOrOddDocumentGivesZerosAndUnknown) {
  const json zero = json::parse(
      R"({"changes":{"owned":0},"channel":"ops","checks":{"failed":0,"reported":0},"keys":[],"known":false,)"
      R"("reviews":{"approved":0,"assigned":0,"changes_requested":0,"comments":0,"first_verdict_at":null,)"
      R"("slashed":0},"vouches":{"given":0,"operator":"ops","received":[]}})");
  // The last document has the right top-level names with wrong types beneath them: a number for
  // the bindings, a string for a review and a number for a vouch table. Each is skipped without an
  // error.
  for (const json& doc : {json::object(), json(nullptr), json::array(),
                          json{{"bindings", 3}, {"reviews", {{"r", "x"}}}, {"vouches", {{"ops", 1}}}}}) {
    EXPECT_EQ(build_actor_profile(doc, "ops"), zero) << doc.dump();
  }
}

TEST(ActorProfile, KeysMatchTheWholeChannelAndSortByBindingPosition) {
  // Only k0, k1 and k3 match "ops/ci". k2 merely starts with that text, k5 is the bare operator
  // and k4 has a null channel. A revoked key such as k1 stays in the list.
  const json doc = {
      {"log", {{"next_seq", 10}}},
      {"bindings",
       {{"k3", {{"channel", "ops/ci"}, {"operator", "ops"}, {"bound_at", 4}, {"revoked", nullptr}}},
        {"k1", {{"channel", "ops/ci"}, {"operator", "ops"}, {"bound_at", 4}, {"revoked", {{"at", 8}, {"reason", "x"}}}}},
        {"k0", {{"channel", "ops/ci"}, {"bound_at", 12}}},
        {"k2", {{"channel", "ops/cix"}, {"bound_at", 1}}},
        {"k4", {{"channel", nullptr}, {"bound_at", 1}}},
        {"k5", {{"channel", "ops"}, {"bound_at", 1}}}}}};
  const json profile = build_actor_profile(doc, "ops/ci");
  // ops_since_binding is next_seq minus bound_at, held at zero: 10 - 4 gives 6 for k1 and k3,
  // while k0, bound at 12, gives 0 and not -2. k1 and k3 tie on position 4 and come out in key
  // order. A missing operator or revocation is written as null.
  EXPECT_EQ(profile["keys"],
            json::parse(R"([{"bound_at":4,"key":"k1","operator":"ops","ops_since_binding":6,"revoked":{"at":8,"reason":"x"}},)"
                        R"({"bound_at":4,"key":"k3","operator":"ops","ops_since_binding":6,"revoked":null},)"
                        R"({"bound_at":12,"key":"k0","operator":null,"ops_since_binding":0,"revoked":null}])"));
  EXPECT_TRUE(profile["known"]);
}

TEST(ActorProfile, CountsFollowTheRulesOfEachSection) {
  // The channel is listed twice as reviewer of r1 but counts as assigned once. Its slash in r1
  // counts, while the one in r2, a number beside a RequestChanges verdict, does not. The comments
  // by "ops" and the bare 3 are passed over, leaving two. The unknown verdict "Maybe" adds to no
  // counter, and its position -1 is not taken as the first verdict: that is 4, the lower of 9 and
  // 4.
  const json reviews = {
      {"r1",
       {{"reviewers", {"ops/ci", "ops/ci", "other"}},
        {"verdicts", {{"ops/ci", {{"verdict", "Approve"}, {"at", 9}}}}},
        {"slashes", {{"ops/ci", "gone"}}},
        {"comments", {{{"author", "ops/ci"}}, {{"author", "ops"}}, 3, {{"author", "ops/ci"}}}}}},
      {"r2", {{"reviewers", {"ops"}}, {"verdicts", {{"ops/ci", {{"verdict", "RequestChanges"}, {"at", 4}}}}},
              {"slashes", {{"ops/ci", 1}}}}},
      {"r3", {{"verdicts", {{"ops/ci", {{"verdict", "Maybe"}, {"at", -1}}}}}}}};
  // c1 and c2 make two reported and one failed. c3 failed too, but its reporter is the operator
  // "ops", not the channel "ops/ci".
  const json checks = {{"c1", {{"reporter", "ops/ci"}, {"status", "Failed"}}},
                       {"c2", {{"reporter", "ops/ci"}, {"status", "Passed"}}},
                       {"c3", {{"reporter", "ops"}, {"status", "Failed"}}}};
  // Only x counts: y is owned by the bare operator, and z is not an object.
  const json changes = {{"x", {{"owner", "ops/ci"}}}, {"y", {{"owner", "ops"}}}, {"z", 1}};
  const json profile = build_actor_profile({{"reviews", reviews}, {"checks", checks}, {"changes", changes}}, "ops/ci");
  EXPECT_EQ(profile["reviews"], json::parse(R"({"approved":1,"assigned":1,"changes_requested":1,"comments":2,)"
                                            R"("first_verdict_at":4,"slashed":1})"));
  EXPECT_EQ(profile["checks"], json::parse(R"({"failed":1,"reported":2})"));
  EXPECT_EQ(profile["changes"], json::parse(R"({"owned":1})"));
  EXPECT_TRUE(profile["known"]);
}

TEST(ActorProfile, KnownNeedsMoreThanVerdictsSlashesOrVouchesGiven) {
  // In the vouches table the outer key is the operator vouched for and the inner key is the
  // voucher. Swapping the two turns the second case into the third and flips the answer.
  const struct {
    json doc;
    bool known;
  } cases[] = {
      {{{"reviews", {{"r", {{"verdicts", {{"ops", {{"verdict", "Approve"}}}}}, {"slashes", {{"ops", "s"}}}}}}}}, false},
      {{{"vouches", {{"bob", {{"ops", {{"at", 1}}}}}}}}, false},  // ops vouches for bob: given only
      {{{"vouches", {{"ops", {{"bob", {{"at", 1}}}}}}}}, true},   // bob vouches for ops: received
      {{{"reviews", {{"r", {{"reviewers", {"ops"}}}}}}}, true},
      {{{"checks", {{"c", {{"reporter", "ops"}}}}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(build_actor_profile(c.doc, "ops")["known"], c.known) << c.doc.dump();
}

TEST(ActorProfile, VouchesBelongToTheOperatorAndKnowTheirDirection) {
  // "ops" gives two vouches, to bob and cat; the 5 under amy is not a vouch record, so it is
  // neither counted as given nor enough to make amy's vouch reciprocal. Bob's is reciprocal
  // because each vouches for the other.
  const json vouches = {{"ops", {{"zed", {{"at", 7}, {"note", "ok"}}}, {"amy", {{"at", 9}}}, {"bob", {{"at", 7}}}}},
                        {"bob", {{"ops", {{"at", 2}}}}},
                        {"amy", {{"ops", 5}}},
                        {"cat", {{"ops", {{"at", 3}}}}}};
  // The channel is "ops/ci", but vouches are looked up under "ops", the part before the slash. Bob
  // and zed tie at 7 and come out in name order, ahead of amy at 9.
  const json profile = build_actor_profile({{"vouches", vouches}}, "ops/ci");
  EXPECT_EQ(profile["vouches"],
            json::parse(R"({"given":2,"operator":"ops","received":[)"
                        R"({"at":7,"note":null,"reciprocal":true,"voucher":"bob"},)"
                        R"({"at":7,"note":"ok","reciprocal":false,"voucher":"zed"},)"
                        R"({"at":9,"note":null,"reciprocal":false,"voucher":"amy"}]})"));
}

TEST(ActorProfile, SortsAreStableAndReadOddValuesAsZero) {
  // -1, a missing position and 1.5 all read as 0, so rows 2 to 5 tie and keep their input order,
  // and only row 1, at 3, moves to the end. Were 1.5 taken as it stands, row 4 would fall behind
  // row 5.
  std::vector<json> rows = {{{"at", 3}, {"n", 1}}, {{"at", -1}, {"n", 2}}, {{"n", 3}}, {{"at", 1.5}, {"n", 4}},
                            {{"at", 0}, {"n", 5}}};
  sort_by_at(rows);
  std::vector<int> order;
  for (const json& r : rows) order.push_back(r["n"]);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 1}));
}

RequestChrome chrome() {
  RequestChrome c;
  c.theme = "dark";
  return c;
}

TEST(ProfilePage, AKnownProfileShowsKeysRecordAndVouches) {
  // The names carry characters that HTML or a URL must encode, so a raw one in the page breaks a
  // match below. In the voucher's link the quote and the space are percent-encoded while the slash
  // stays a path separator.
  const json view = {{"log", {{"next_seq", 5}}},
                     {"bindings", {{"key<1>", {{"channel", "o&ps/ci"}, {"operator", "o&ps"}, {"bound_at", 2},
                                               {"revoked", nullptr}}},
                                   {"key2", {{"channel", "o&ps/ci"}, {"revoked", "yes"}}}}},
                     {"vouches", {{"o&ps", {{"b\"ad/x y", {{"at", 3}, {"note", "<n>"}}}}}}}};
  const std::string page = render_profile_page("o&ps/ci", build_actor_profile(view, "o&ps/ci"), chrome());
  EXPECT_TRUE(has(page, "<title>o&amp;ps/ci</title>"));
  EXPECT_TRUE(has(page, "data-theme=\"dark\""));
  EXPECT_TRUE(has(page, "<h1>o&amp;ps/ci</h1><div class=\"sub\"><span class=\"pill\">known to this node</span>"));
  // key2 has no bound_at, which reads as 0, so it sorts first and shows 5 - 0 = 5 operations since
  // binding, against 5 - 2 = 3 for the other key. Its missing operator is shown as "?", and a
  // revocation that is only a string still marks the key revoked.
  EXPECT_TRUE(has(page, "<tr><td><code>key2</code></td><td>?</td><td class=\"num\">0</td><td class=\"num\">5</td><td>"
                        "<b class=\"tag bad\">revoked</b></td></tr><tr><td><code>key&lt;1&gt;</code></td><td>o&amp;ps"
                        "</td><td class=\"num\">2</td><td class=\"num\">3</td><td><b class=\"tag ok\">live</b>"))
      << page.substr(page.find("<main"));
  // The record table: eight rows, zeros included, in order.
  EXPECT_TRUE(has(page, "<h2>record</h2><table><tbody><tr><td>changes owned</td><td class=\"num\">0</td></tr><tr><td>"
                        "reviews assigned</td><td class=\"num\">0</td></tr><tr><td>approved</td><td class=\"num\">0"
                        "</td></tr><tr><td>changes requested</td><td class=\"num\">0</td></tr><tr><td>approvals "
                        "slashed</td><td class=\"num\">0</td></tr><tr><td>comments written</td><td class=\"num\">0"
                        "</td></tr><tr><td>checks reported</td><td class=\"num\">0</td></tr><tr><td>checks failed</td>"
                        "<td class=\"num\">0</td></tr></tbody></table>"));
  EXPECT_TRUE(has(page, "These are the ones held by <code>o&amp;ps</code>.</p>"));
  // The voucher link is percent-encoded and escaped.
  EXPECT_TRUE(has(page, "<td class=\"mono\"><a href=\"/p/b%22ad/x%20y\">b&quot;ad/x y</a></td><td class=\"num\">3"
                        "</td><td>&lt;n&gt;</td><td>one way</td>"))
      << page.substr(page.find("<h2>vouches"));
  EXPECT_TRUE(has(page, "Vouched for 0 other operator(s)."));
  EXPECT_TRUE(has(page, "<footer>Every write here is a signed operation.</footer></body></html>"));
}

TEST(ProfilePage, KnownWithoutKeysOrVouchesShowsTheEmptyTexts) {
  // One owned change is enough to make the name known. Without it the page would show only the "no
  // record" section, and the empty texts for keys and vouches could not be checked.
  const json profile = build_actor_profile({{"changes", {{"c", {{"owner", "ops"}}}}}}, "ops");
  const std::string page = render_profile_page("ops", profile, chrome());
  EXPECT_TRUE(has(page, "<h2>keys</h2><p class=\"empty\">No key bound to this name, or none you may see.</p>"));
  EXPECT_TRUE(has(page, "<td>changes owned</td><td class=\"num\">1</td>"));
  EXPECT_TRUE(has(page, "<p class=\"empty\">Nobody vouches for this operator"));
}

TEST(ProfilePage, AnUnknownNameSaysNoRecordAndNothingElse) {
  const std::string page = render_profile_page("ghost", build_actor_profile(json::object(), "ghost"), chrome());
  EXPECT_TRUE(has(page, "<span class=\"pill\">no record</span></div></header><main id=\"main\"><section><p "
                        "class=\"empty\">This node holds no key, change, review or check for that name."));
  EXPECT_FALSE(has(page, "<h2>keys</h2>"));
  // This notice takes no name, only the chrome, and is rendered separately from the "no record"
  // profile above, which does show the name it was asked for.
  const std::string notice = render_no_such_actor(chrome());
  EXPECT_TRUE(has(notice, "<title>orvel: No actor here</title>"));
  EXPECT_TRUE(has(notice, "<span class=\"pill\">404</span><span class=\"pill\">no_such_actor</span>"));
  EXPECT_TRUE(has(notice, "the name an actor signs as"));
}

}  // namespace
}  // namespace orvel
