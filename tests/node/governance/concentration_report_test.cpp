// The concentration section from hand-built tallies and bindings.
#include <gtest/gtest.h>

#include "node/governance/concentration_report.h"
#include "node/governance/evaluation_section.h"
#include "node/governance/governance_install.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;

// A missing key stands for an unsigned move, and an empty requester list for a move without a
// review.
RefMove mover(std::optional<std::string> key, std::string channel, std::vector<Requester> requesters = {}) {
  return RefMove{std::move(key), std::move(channel), std::move(requesters)};
}

// Key k bound to operator/channel.
void bind_key(AttributionInputs& in, const std::string& key, const std::string& op, const std::string& channel) {
  // Both maps hold sets, so binding a key again adds a claim and does not replace the first. A key
  // that ends up with two operators is ambiguous.
  in.key_operators[key].insert(op);
  in.key_channels[key].insert(channel);
}

// Marks a policy as present, unlike ProtectedPolicyInput{}, which the report shows as neither
// configured nor available. The hashed text is arbitrary, since no test here looks at the policy's
// hash.
ProtectedPolicyInput policy(std::vector<std::string> patterns) {
  return ProtectedPolicyInput{true, true, input_snapshot_hash("x"), std::move(patterns)};
}

TEST(ConcentrationReport, FreshNodeIsTheGoldenSection) {
  // With no policy the protected-update totals are null and not 0, because what counts as
  // protected is unknown, and for the same kind of reason the status is "indeterminate". The
  // bindings do count as available, and their hash is that of "{}", the text of an empty set of
  // bindings.
  const Json section = report_concentration(ConcentrationTally{}, AttributionInputs{}, ProtectedPolicyInput{});
  const std::string expected =
      R"({"as_of_seq":null,"bindings":{"attribution_source":"durable_log","available":true,"configured":true,)"
      R"("population_source":"keys_file","snapshot_hash":")" +
      input_snapshot_hash("{}") +
      R"("},"evaluation_complete":false,"format_version":1,"operators":{},)"
      R"("protected_policy":{"available":false,"classification":"current_policy","configured":false,"snapshot_hash":null},)"
      R"("semantics":{"active_branches":"current branch refs grouped by last attributable mover, not ownership",)"
      R"("protected_updates":"admitted non-creation ref updates matching the current protected policy, not proof of Git publication or merge commits"},)"
      R"("thresholds":{"comparison":"strictly_greater_than","max_agent_keys_per_operator":100,"max_share_basis_points":100},)"
      R"("totals":{"active_branch_attribution_coverage_basis_points":0,"active_branches":0,"ambiguous_active_branches":0,)"
      R"("ambiguous_agent_keys":0,"ambiguous_protected_updates":null,"attributed_active_branches":0,)"
      R"("attributed_protected_updates":null,"bound_agent_keys":0,"protected_update_attribution_coverage_basis_points":null,)"
      R"("protected_updates":null,"unattributed_active_branches":0,"unattributed_protected_updates":null,)"
      R"("unbound_agent_keys":0,"unknown_active_branches":0,"unknown_protected_updates":null},)"
      R"("tripwire_observed":false,"tripwire_status":"indeterminate"})";
  EXPECT_EQ(section.dump(), expected);
}

TEST(ConcentrationReport, TripwiresCompareStrictly) {
  struct Case {
    const char* name;
    unsigned keys_of_a;       // keys bound to operator a
    unsigned branches_a;      // branches moved by a
    unsigned other_branches;  // branches moved by distinct other operators
    bool agent_trip;
    bool branch_trip;
    std::string status;
  };
  // Shares are in basis points, 10000 to the whole. One branch of 100 is 100 bp, which equals the
  // limit and does not trip; two of 100 are 200 bp and do. The key count works alike: 100 passes
  // and 101 trips.
  const Case cases[] = {
      {"101 keys trips even with inputs missing", 101, 0, 0, true, false, "observed"},
      {"100 keys does not", 100, 0, 0, false, false, "indeterminate"},
      {"share of exactly 100 bp does not", 1, 1, 99, false, false, "indeterminate"},
      {"share above 100 bp does", 1, 2, 98, false, true, "observed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributionInputs in;
    ConcentrationTally tally;
    for (unsigned i = 0; i < c.keys_of_a; ++i) bind_key(in, "ka" + std::to_string(i), "a", "a/agent" + std::to_string(i));
    for (unsigned i = 0; i < c.branches_a; ++i) {
      // All of a's branches are moved by its first key on that key's own channel, so a row with
      // branches must also give a at least one key, or the moves would go unattributed.
      tally.branch_movers["r:refs/heads/a" + std::to_string(i)] = mover("ka0", "a/agent0");
    }
    // Each of these operators gets one key and one branch. With 100 branches in all each holds
    // exactly 100 bp, so none of them trips and the status depends on a alone.
    for (unsigned i = 0; i < c.other_branches; ++i) {
      const std::string op = "o" + std::to_string(i);
      bind_key(in, "k" + op, op, op);
      tally.branch_movers["r:refs/heads/" + op] = mover("k" + op, op);
    }
    const Json section = report_concentration(tally, in, ProtectedPolicyInput{});
    // Must come before the lookups: reading a missing key through operator[] on a const nlohmann
    // json is undefined behaviour, so the test has to stop here.
    ASSERT_TRUE(section["operators"].contains("a")) << section.dump();
    EXPECT_EQ(section["operators"]["a"]["tripwires"]["agent_keys"], c.agent_trip);
    EXPECT_EQ(section["operators"]["a"]["tripwires"]["active_branch_share"], c.branch_trip);
    // Without a policy this tripwire is null and not false. That is also why a row where nothing
    // trips ends as "indeterminate".
    EXPECT_TRUE(section["operators"]["a"]["tripwires"]["protected_update_share"].is_null());
    EXPECT_EQ(section["tripwire_status"], c.status);
  }
}

TEST(ConcentrationReport, TwoOperatorsHalfEachAndCompleteWithAPolicy) {
  AttributionInputs in;
  bind_key(in, "k1", "ops1", "ops1/a");
  bind_key(in, "k2", "ops2", "ops2/a");
  ConcentrationTally tally;
  tally.last_seq = 9;
  tally.branch_movers["r:refs/heads/x"] = mover("k1", "ops1/a");
  tally.branch_movers["r:refs/heads/y"] = mover("k2", "ops2/a");
  // Updates are counted per ref and per mover. Only refs matching the policy's pattern enter the
  // share: 3 + 1 = 4 updates, of which ops1 made 3, or 7500 bp. The 5 tag updates would have
  // raised the total to 9.
  tally.update_movers["r:refs/heads/x"][mover("k1", "ops1/a")] = 3;
  tally.update_movers["r:refs/heads/y"][mover("k2", "ops2/a")] = 1;
  tally.update_movers["r:refs/tags/v1"][mover("k2", "ops2/a")] = 5;  // not protected
  const Json section = report_concentration(tally, in, policy({"r:refs/heads/*"}));
  EXPECT_EQ(section["as_of_seq"], 9);
  for (const char* op : {"ops1", "ops2"}) {
    // One branch of two is 5000 bp, far above the limit of 100, so both operators trip at once.
    EXPECT_EQ(section["operators"][op]["active_branch_share_basis_points"], 5000);
    EXPECT_EQ(section["operators"][op]["tripwires"]["active_branch_share"], true);
  }
  EXPECT_EQ(section["operators"]["ops1"]["protected_updates"], 3);
  EXPECT_EQ(section["operators"]["ops1"]["protected_update_share_basis_points"], 7500);
  EXPECT_EQ(section["totals"]["protected_updates"], 4);
  EXPECT_EQ(section["evaluation_complete"], true);
  EXPECT_EQ(section["tripwire_status"], "observed");
}

TEST(ConcentrationReport, MoversAreAttributedThroughApprovedRequesters) {
  AttributionInputs in;
  bind_key(in, "k1", "ops1", "ops1/a");
  bind_key(in, "k1b", "ops1", "ops1/b");
  bind_key(in, "k2", "ops2", "ops2/a");
  in.key_operators["kx"] = {"ops1", "ops2"};  // bound to two operators
  in.key_channels["kx"] = {"shared"};
  // unsigned_r names ops1's channel but carries no key, and a channel alone attributes nothing, so
  // it counts as unknown.
  const Requester r1{"k1", "ops1/a"}, r1b{"k1b", "ops1/b"}, r2{"k2", "ops2/a"}, unsigned_r{std::nullopt, "ops1/a"};
  struct Case {
    const char* name;
    RefMove m;
    Attribution expected;
  };
  const Attribution unknown{}, ambiguous{Attribution::Kind::Ambiguous, {}};
  // A signed mover is attributed by its own key only if that key is bound to the channel used.
  // Otherwise the requesters decide, and they must all lead to the same operator: r1 and r1b use
  // different keys but both give ops1. One unknown among known requesters makes the result
  // ambiguous, while unknown ones alone leave it unknown.
  const Case cases[] = {
      {"own key on its channel", mover("k1", "ops1/a"), {Attribution::Kind::Operator, "ops1"}},
      {"key not bound to the channel, no review", mover("k1", "ops2/a"), unknown},
      {"unsigned, one operator's requesters", mover(std::nullopt, "git/x", {r1, r1b}), {Attribution::Kind::Operator, "ops1"}},
      {"requesters of two operators", mover(std::nullopt, "git/x", {r1, r2}), ambiguous},
      {"one requester unknown", mover(std::nullopt, "git/x", {r1, unsigned_r}), ambiguous},
      {"only unknown requesters", mover(std::nullopt, "git/x", {unsigned_r}), unknown},
      {"ambiguous own key", mover("kx", "shared"), ambiguous},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attribute_mover(in, c.m), c.expected);
  }
  const Json section = report_concentration(ConcentrationTally{}, in, policy({}));
  EXPECT_EQ(section["totals"]["ambiguous_agent_keys"], 1);
  // k1 and k1b. kx names ops1 too, but an ambiguous key is counted in the totals and credited to
  // neither claimant.
  EXPECT_EQ(section["operators"]["ops1"]["agent_keys"], 2);
  EXPECT_EQ(section["evaluation_complete"], false);
}

// The node's report takes the view document's attribution as it is: a key
// that more than one operator claims is ambiguous, not the last claimant's.
TEST(ConcentrationReport, InstalledReportKeepsEveryClaimOfAKey) {
  ConcentrationAttribution attribution;
  attribution.bindings_configured = attribution.bindings_available = true;
  attribution.operators_by_key = {{"k1", {"ops1"}}, {"kx", {"ops1", "ops2"}}};
  // kx has a channel from each claimant. The move below uses ops2/b, and even so the channel does
  // not settle which operator it belongs to.
  attribution.channels_by_key = {{"k1", {"ops1/a"}}, {"kx", {"ops1/b", "ops2/b"}}};
  ConcentrationTally tally;
  tally.branch_movers["r:refs/heads/a"] = mover("k1", "ops1/a");
  tally.branch_movers["r:refs/heads/b"] = mover("kx", "ops2/b");
  const Json section =
      governance_services().report_concentration(tally, attribution, ProtectedPolicySnapshot{{}, "1e-x", true, true});
  EXPECT_EQ(section["totals"]["ambiguous_agent_keys"], 1);
  EXPECT_EQ(section["totals"]["ambiguous_active_branches"], 1);
  EXPECT_EQ(section["totals"]["bound_agent_keys"], 2);
  // ops2 does not appear at all, since its only claim is on the ambiguous key. The ambiguous
  // branch still counts in the whole, so ops1 has 1 of 2, or 5000 bp. Protected updates are 0 and
  // not null because a policy is available here.
  EXPECT_EQ(section["operators"], Json::parse(R"({"ops1":{"active_branch_share_basis_points":5000,
      "active_branches":1,"agent_keys":1,"protected_update_share_basis_points":0,"protected_updates":0,
      "tripwires":{"active_branch_share":true,"agent_keys":false,"protected_update_share":false}}})"));
  EXPECT_EQ(section["evaluation_complete"], false);
  // The hashed text lists each key's channels and not its operators.
  EXPECT_EQ(section["bindings"]["snapshot_hash"],
            input_snapshot_hash(R"({"k1":["ops1/a"],"kx":["ops1/b","ops2/b"]})"));
}

TEST(ConcentrationReport, PatternsAndBindingSnapshot) {
  // A trailing star matches any rest, the empty one included. A pattern without it must equal the
  // ref in full, so the empty pattern matches only the empty ref.
  EXPECT_TRUE(protected_pattern_matches("r:refs/heads/*", "r:refs/heads/"));
  EXPECT_TRUE(protected_pattern_matches("r:refs/heads/*", "r:refs/heads/main"));
  EXPECT_FALSE(protected_pattern_matches("r:refs/heads/main", "r:refs/heads/main2"));
  EXPECT_TRUE(protected_pattern_matches("", ""));
  EXPECT_FALSE(protected_pattern_matches("", "x"));
  AttributionInputs in;
  // The channels come out sorted and not in the order given here. The awkward one holds a quote, a
  // backslash, a newline and a control character, and each must be escaped. An unbound key is
  // still listed, with an empty array.
  in.key_channels["k1"] = {"b", "a\"\\\n\x01"};
  in.unbound_keys = {"k0"};
  EXPECT_EQ(binding_snapshot_text(in), "{\"k0\":[],\"k1\":[\"a\\\"\\\\\\n\\u0001\",\"b\"]}");
  const Json section = report_concentration(ConcentrationTally{}, in, ProtectedPolicyInput{});
  // The hash covers exactly this text, so any change to its order, spacing or escapes gives a
  // different snapshot hash for the same bindings.
  EXPECT_EQ(section["bindings"]["snapshot_hash"], input_snapshot_hash(binding_snapshot_text(in)));
  EXPECT_EQ(section["totals"]["unbound_agent_keys"], 1);
}

}  // namespace
}  // namespace orvel::testing
