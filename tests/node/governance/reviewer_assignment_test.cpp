// Reviewer assignment through a running sequencer: the pool and graph files
// re-read per call, the breadth-first exclusion, the seeded draw and the
// AssignReviewers op that records it.
#include <gtest/gtest.h>

#include <set>

#include "governance_rig.h"
#include "node/governance/reviewer_assignment.h"

namespace orvel::testing {
namespace {

using std::chrono::system_clock;

// A fixed clock leaves the review id as the only varying part of the seed, so a run of the table
// draws the same reviewers each time.
const system_clock::time_point kFixed = system_clock::time_point(std::chrono::seconds(1700000000));

// Flattens both arms into one string to compare: the error text as it is, or the names joined by
// commas in the order returned, such as "ops2,ops3". The cases list pairs in ascending order only,
// so they check that order as well.
std::string outcome_text(const Result<std::vector<std::string>, std::string>& r) {
  if (!r) return r.error();
  std::string out;
  for (const std::string& name : *r) out += (out.empty() ? "" : ",") + name;
  return out;
}

TEST(ReviewerAssignment, PoolGraphAndDistanceDecideWhoMayBeDrawn) {
  struct Case {
    const char* name;
    std::string pool;
    std::optional<std::string> graph;
    uint64_t distance;
    std::string author;
    std::set<std::string> allowed;  // possible outcomes (one, or the message)
  };
  // ops1 is one step from ops2 and two from ops3, while ops4 has no edge. For author ops1,
  // distance 1 therefore leaves ops3 and ops4, and distance 2 leaves only ops4. The comment, the
  // blank line and the tab separator must all be accepted.
  const std::string graph = "# edges\n\nops1 ops2\nops2\tops3\n";
  const std::string pool3 = "ops2\nops3\nops4\n";
  const Case cases[] = {
      {"one entry per operator", "ops1/a\nops1/b\nops2\n", {}, 0, "ops3", {"ops1/a,ops2", "ops1/b,ops2"}},
      {"author's own operator never drawn", "ops1/agent-2\n", {}, 0, "ops1/agent-1",
       {"reviewer pool has nobody outside the configured conflict distance from ops1"}},
      {"comments and blanks only", "# nobody\n\n   \n#ops2\n", {}, 0, "ops1",
       {"reviewer pool has nobody outside the configured conflict distance from ops1"}},
      {"trimmed entries, CRLF", "  ops2 \r\n\u3000ops3\r\n", {}, 0, "ops1", {"ops2,ops3"}},
      {"distance 0 excludes the author only", pool3, graph, 0, "ops1", {"ops2,ops3", "ops2,ops4", "ops3,ops4"}},
      {"distance 1 excludes neighbours", pool3, graph, 1, "ops1", {"ops3,ops4"}},
      {"distance 2 reaches two steps", pool3, graph, 2, "ops1", {"ops4"}},
      {"author absent from the graph", pool3, graph, 5, "ops7", {"ops2,ops3", "ops2,ops4", "ops3,ops4"}},
      {"three tokens", pool3, "# c\n\nops1 ops2 ops3\n", 1, "ops1",
       {"reviewer conflict graph line 3 must be '<operator> <operator>'"}},
      {"one token", pool3, "ops1\n", 1, "ops1", {"reviewer conflict graph line 1 must be '<operator> <operator>'"}},
      {"agent channel in the graph", pool3, "ops1 ops2\nops1 ops2/x\n", 1, "ops1",
       {"reviewer conflict graph line 2 must name operators, not operator/agent channels"}},
  };
  GovernanceRig rig;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one rig, and a review takes reviewers only once, so each case opens a review
    // with a new id.
    const std::string id = "r" + std::to_string(++n);
    rig.open_review(id);
    write_file(rig.dir.file("pool"), c.pool);
    rig.platform->reviewers_file = rig.dir.file("pool");
    // Cleared first so that a case without a graph does not inherit the one set by an earlier
    // case.
    rig.platform->reviewer_conflict_graph.reset();
    if (c.graph) {
      write_file(rig.dir.file("graph"), *c.graph);
      rig.platform->reviewer_conflict_graph = ReviewerConflictGraph{rig.dir.file("graph"), c.distance};
    }
    auto result = assign_reviewers(*rig.platform, id, c.author, [] { return kFixed; });
    // The seed picks the pair, so the case lists every pair the rules permit and the result only
    // has to be one of them.
    EXPECT_TRUE(c.allowed.count(outcome_text(result))) << outcome_text(result);
    if (result) {
      // Kept as a copy, so the pointer taken into its op below stays valid.
      const LandedRecord last = rig.landed().back();
      EXPECT_EQ(last.channel, "node/assign");
      const auto* assign = std::get_if<op::AssignReviewers>(&last.op.kind);
      ASSERT_NE(assign, nullptr);
      EXPECT_EQ(assign->id, id);
      EXPECT_EQ(assign->reviewers, *result);
      ASSERT_TRUE(last.op.scope);
      // The op is scoped to this node's key, and the view must show the same reviewers that the
      // call returned.
      EXPECT_EQ(last.op.scope->node, rig.node.key_hash());
      EXPECT_EQ(rig.review(id).reviewers, *result);
    }
  }
}

// Each step repairs the previous failure so the call gets one stage further: no pool configured,
// pool file missing, pool unreadable as text, then graph file missing. Only the prefix is compared
// where the rest of the message depends on the read error.
TEST(ReviewerAssignment, ReadFailuresAndMissingPoolAreMessages) {
  GovernanceRig rig;
  rig.open_review("r");
  auto fixed = [] { return kFixed; };
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r", "ops1", fixed)), "no reviewer pool configured");
  rig.platform->reviewers_file = rig.dir.file("missing");
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r", "ops1", fixed)).rfind("read reviewer pool: ", 0), 0u);
  // The byte 0xff cannot occur in UTF-8, so the whole file is refused as a read failure, even
  // though its first line is a good entry.
  write_file(rig.dir.file("pool"), "ops2\n\xff\n");
  rig.platform->reviewers_file = rig.dir.file("pool");
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r", "ops1", fixed)).rfind("read reviewer pool: ", 0), 0u);
  write_file(rig.dir.file("pool"), "ops2\n");
  rig.platform->reviewer_conflict_graph = ReviewerConflictGraph{rig.dir.file("nograph"), 1};
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r", "ops1", fixed)).rfind("read reviewer conflict graph: ", 0),
            0u);
  // Nothing was submitted by any failed call.
  for (const LandedRecord& r : rig.landed()) EXPECT_NE(r.channel, "node/assign");
}

TEST(ReviewerAssignment, SecondAssignmentIsTheSequencersRefusal) {
  GovernanceRig rig;
  rig.open_review("r");
  write_file(rig.dir.file("pool"), "ops2\nops3\n");
  rig.platform->reviewers_file = rig.dir.file("pool");
  // Both pool entries remain eligible for the second call, so its refusal comes from the review
  // already having reviewers and not from an empty pool.
  ASSERT_TRUE(assign_reviewers(*rig.platform, "r", "ops1"));
  auto again = assign_reviewers(*rig.platform, "r", "ops1");
  ASSERT_FALSE(again);
  EXPECT_EQ(refusal_from_text(again.error()).code, "review_state") << again.error();
}

TEST(ReviewerAssignment, DrawIsFixedByReviewIdAndClock) {
  // FNV-1a of "" is the offset basis; before 1970 the clock part is the constant.
  const auto before_epoch = system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(assignment_seed("", before_epoch), 0xcbf29ce484222325ULL ^ 0x9e3779b97f4a7c15ULL);
  // At the epoch itself t = 0 with the low bit set.
  EXPECT_EQ(assignment_seed("", system_clock::time_point{}), 0xcbf29ce484222325ULL ^ 1ULL);
  // "a": (basis ^ 0x61) * prime.
  EXPECT_EQ(assignment_seed("a", system_clock::time_point{}), ((0xcbf29ce484222325ULL ^ 0x61) * 0x100000001b3ULL) ^ 1ULL);

  const std::vector<std::string> pool = {"a1", "b1", "c1", "d1", "e1", "f1", "g1"};
  const uint64_t seed = assignment_seed("for-main-t", kFixed);
  const auto first = draw_reviewers(pool, seed, {});
  EXPECT_EQ(first, draw_reviewers(pool, seed, {}));
  EXPECT_EQ(first.size(), 2u);
  // A pre-epoch clock still draws two.
  EXPECT_EQ(draw_reviewers(pool, assignment_seed("x", before_epoch), {}).size(), 2u);
  // Different seeds reach different pairs across a few ids.
  std::set<std::vector<std::string>> seen;
  // Seven names form 21 possible pairs; twenty ids must reach at least four of them, which a draw
  // that ignored the seed would not.
  for (int i = 0; i < 20; ++i) seen.insert(draw_reviewers(pool, assignment_seed(std::to_string(i), kFixed), {}));
  EXPECT_GT(seen.size(), 3u);
  // Hand-computed first step: x0 = seed 1 -> xorshift -> index.
  uint64_t x = 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  const std::vector<std::string> three = {"p", "q", "r"};
  const std::string expected_first = three[x % 3];
  const auto drawn = draw_reviewers(three, 1, {});
  // Looks for the name anywhere in the result, since the returned order need not be the order of
  // drawing.
  EXPECT_TRUE(std::find(drawn.begin(), drawn.end(), expected_first) != drawn.end());
}

// A pool of one name makes each outcome certain without fixing the clock.
TEST(ReviewerAssignment, PoolEditsTakeEffectAtTheNextCall) {
  GovernanceRig rig;
  rig.open_review("r1");
  rig.open_review("r2");
  write_file(rig.dir.file("pool"), "ops2\n");
  rig.platform->reviewers_file = rig.dir.file("pool");
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r1", "ops1")), "ops2");
  // The path in reviewers_file stays the same and only the content changes, so ops3 can come only
  // from reading the file again.
  write_file(rig.dir.file("pool"), "ops3\n");
  EXPECT_EQ(outcome_text(assign_reviewers(*rig.platform, "r2", "ops1")), "ops3");
}

}  // namespace
}  // namespace orvel::testing
