/*
 * Checks the quota on ops that one actor may have waiting: admit_actor hands out a guard or a
 * refusal text, and release_quota gives the place back. Counts sit in a map keyed by actor text,
 * and a guard points to its actor's key object, so the tests compare guard addresses to learn
 * whether an entry survived. The later tests cover pruning, copies that share state, the choice of
 * actor for a request, and balance under threads.
 */
#include "sequencer/fairness_quota.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sequencer_rig.h"

namespace orvel {
namespace {

// Builds the expected refusal for a nonzero limit; limit 0 has a wording of its own. The first
// test spells the text out in full, so it does not depend on this helper.
std::string exhausted(uint64_t count, uint64_t limit) {
  return "quota exhausted: " + std::to_string(count) +
         " ops from this actor are already awaiting a decision (limit " + std::to_string(limit) +
         "); retry when one completes";
}

TEST(FairnessQuota, AdmitsUpToTheLimitThenRefusesUntilOneIsReleased) {
  FairnessQuota quota;
  std::vector<QuotaGuard> held;
  for (int i = 0; i < 512; ++i) {
    auto g = admit_actor(quota, "ops/agent");
    ASSERT_TRUE(g) << i;
    held.push_back(*g);
  }
  auto refused = admit_actor(quota, "ops/agent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "quota exhausted: 512 ops from this actor are already awaiting a decision (limit 512); retry when one "
            "completes");
  EXPECT_EQ(quota.count_of("ops/agent"), 512u);  // a refusal changes nothing

  // Every guard of one actor is the same key object.
  for (const auto& g : held) EXPECT_EQ(g.get(), held[0].get());

  // One release at 512 leaves 511, so exactly one more admit succeeds and the next is refused
  // again.
  release_quota(quota, held.back());
  auto again = admit_actor(quota, "ops/agent");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), held[0].get());
  EXPECT_FALSE(admit_actor(quota, "ops/agent"));
  // Another actor is unaffected.
  EXPECT_TRUE(admit_actor(quota, "ops/other"));
}

TEST(FairnessQuota, RefusalTextCarriesCountAndLimit) {
  FairnessQuota quota(3);
  // These guards are temporaries that die at once, yet the three places stay taken: dropping a
  // guard does not release it, a call to release_quota does.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit_actor(quota, "a"));
  EXPECT_EQ(admit_actor(quota, "a").error(), exhausted(3, 3));
}

TEST(FairnessQuota, LimitZeroAdmitsNobody) {
  FairnessQuota quota(0);
  auto refused = admit_actor(quota, "ops/agent");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "quota exhausted: this sequencer is admitting nothing (limit 0)");
  EXPECT_EQ(quota.actors(), 0u);
}

TEST(FairnessQuota, ReleaseNeverGoesBelowZeroAndIgnoresUnknownActors) {
  FairnessQuota quota;
  FairnessQuota elsewhere;
  auto stranger = *admit_actor(elsewhere, "stranger");
  release_quota(quota, stranger);
  release_quota(quota, QuotaGuard());
  EXPECT_EQ(quota.actors(), 0u);
  EXPECT_EQ(elsewhere.count_of("stranger"), 1u);  // another quota's guard leaves that quota alone
  // A guard of another quota releases this quota's entry of the same actor.
  ASSERT_TRUE(admit_actor(quota, "stranger"));
  release_quota(quota, stranger);
  EXPECT_EQ(quota.count_of("stranger"), 0u);
  EXPECT_EQ(elsewhere.count_of("stranger"), 1u);

  auto g = admit_actor(quota, "a");
  ASSERT_TRUE(g);
  release_quota(quota, *g);
  // The count is already 0 here. An unsigned count that went on down would wrap to a huge value
  // and shut the actor out.
  release_quota(quota, *g);
  EXPECT_EQ(quota.count_of("a"), 0u);
  auto next = admit_actor(quota, "a");
  EXPECT_EQ(quota.count_of("a"), 1u);
  EXPECT_EQ(next->get(), g->get());
}

struct PruneCase {
  size_t actors_in_map;
  bool entry_removed;
};

// Idle entries stay while the map holds 1024 actors or fewer; in a larger map
// the released entry goes, and its actor later gets a new key object.
TEST(FairnessQuota, IdleEntriesArePrunedOnlyInAMapAbove1024) {
  for (auto c : {PruneCase{1024, false}, PruneCase{1025, true}}) {
    SCOPED_TRACE(c.actors_in_map);
    FairnessQuota quota;
    // Starting at 1 adds one filler fewer than the target, and "returning" makes up the last: 1024
    // fillers and then the 1025th actor in the second case.
    for (size_t i = 1; i < c.actors_in_map; ++i) ASSERT_TRUE(admit_actor(quota, "filler-" + std::to_string(i)));
    auto old_key = *admit_actor(quota, "returning");
    ASSERT_EQ(quota.actors(), c.actors_in_map);

    release_quota(quota, old_key);
    EXPECT_EQ(quota.actors(), c.entry_removed ? c.actors_in_map - 1 : c.actors_in_map);
    // An idle entry that was kept reads as 0, while a removed one reads as nullopt.
    EXPECT_EQ(quota.count_of("returning"), c.entry_removed ? std::nullopt : std::optional<uint64_t>(0));

    auto new_key = *admit_actor(quota, "returning");
    // `old_key` is still alive here, so a new object cannot reuse its address.
    EXPECT_EQ(new_key.get() == old_key.get(), !c.entry_removed);
    EXPECT_EQ(*new_key, "returning");
    // A guard kept past its entry's removal releases the actor's current entry.
    release_quota(quota, old_key);
    // The new admit brought the larger map back to 1025 entries, so this release prunes the entry
    // a second time.
    EXPECT_EQ(quota.count_of("returning"), c.entry_removed ? std::nullopt : std::optional<uint64_t>(0));
  }
}

TEST(FairnessQuota, OnlyTheReleasedEntryIsPruned) {
  FairnessQuota quota;
  std::vector<QuotaGuard> guards;
  for (int i = 0; i < 1100; ++i) guards.push_back(*admit_actor(quota, "actor-" + std::to_string(i)));
  release_quota(quota, guards[0]);
  EXPECT_EQ(quota.actors(), 1099u);
  EXPECT_EQ(quota.count_of("actor-0"), std::nullopt);
  EXPECT_EQ(quota.count_of("actor-1"), 1u);
}

TEST(FairnessQuota, ActorKeysAreExactTexts) {
  FairnessQuota quota(1);
  ASSERT_TRUE(admit_actor(quota, "Alice"));
  EXPECT_TRUE(admit_actor(quota, "alice"));
  EXPECT_TRUE(admit_actor(quota, "Alice "));
  EXPECT_FALSE(admit_actor(quota, "Alice"));
}

TEST(FairnessQuota, CopiesShareTheMapAndLimit) {
  FairnessQuota quota(2);
  FairnessQuota copy = quota;
  ASSERT_TRUE(admit_actor(quota, "a"));
  ASSERT_TRUE(admit_actor(copy, "a"));
  EXPECT_EQ(admit_actor(quota, "a").error(), exhausted(2, 2));
  EXPECT_EQ(copy.limit(), 2u);
}

TEST(FairnessQuota, ActorOfARequestIsItsKeyIdElseItsChannel) {
  EXPECT_EQ(actor_key_of(testing::signed_request("ops/x", "p", "1e-key")), "1e-key");
  EXPECT_EQ(actor_key_of(testing::unsigned_request("ops/x", "p")), "ops/x");
  // Same key on two channels is one actor; two unsigned channels are two.
  FairnessQuota quota(1);
  // With a limit of 1, a refused second admit shows that two requests map to one actor, and an
  // accepted one that they do not.
  ASSERT_TRUE(admit_actor(quota, actor_key_of(testing::signed_request("ops/x", "p", "1e-key"))));
  EXPECT_FALSE(admit_actor(quota, actor_key_of(testing::signed_request("ops/y", "p", "1e-key"))));
  ASSERT_TRUE(admit_actor(quota, actor_key_of(testing::unsigned_request("ops/x", "p"))));
  EXPECT_TRUE(admit_actor(quota, actor_key_of(testing::unsigned_request("ops/y", "p"))));
}

TEST(FairnessQuota, ConcurrentAdmitsAndReleasesBalance) {
  FairnessQuota quota(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The sum t + i makes the threads meet on the same three actors. Each thread holds at most
        // one place, so at most 8 of the 64 are in use.
        auto g = admit_actor(quota, "actor-" + std::to_string((t + i) % 3));
        if (g) release_quota(quota, *g);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Three actors are far below the pruning size, so the idle entries remain and read 0, not
  // nullopt.
  for (int a = 0; a < 3; ++a) EXPECT_EQ(quota.count_of("actor-" + std::to_string(a)), 0u);
}

}  // namespace
}  // namespace orvel
