// The push ledger: a push holds its refs from its opening until it is
// released after its settling, landings on held refs are deferred under it, and taking a push waits for
// its decision, so git ending early never settles a push whose ops are still
// being sequenced.
#include "node/platform/push_ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orvel {
namespace {

RefUpdate update(const std::string& refname) {
  RefUpdate u;
  u.repo = "team/app.git";
  u.refname = refname;
  return u;
}

TEST(PushLedger, APushHoldsItsRefsUntilTakenAndKeepsWhatWaitedOnThem) {
  PushLedger ledger;
  ledger.open("p1", {update("refs/heads/main"), update("refs/tags/v1")});
  ledger.decided("p1");
  EXPECT_TRUE(ledger.defer_if_held("team/app.git:refs/heads/main"));
  EXPECT_FALSE(ledger.defer_if_held("team/app.git:refs/heads/other"));
  PushLedger::Taken taken = ledger.take("p1");
  ASSERT_EQ(taken.updates.size(), 2u);
  EXPECT_EQ(taken.updates[1].refname, "refs/tags/v1");
  EXPECT_EQ(taken.deferred, std::vector<std::string>{"team/app.git:refs/heads/main"});
  // Taken, the push holds its refs while it is settled: a landing meanwhile
  // waits for it too, and is handed over at its release.
  EXPECT_TRUE(ledger.defer_if_held("team/app.git:refs/tags/v1"));
  EXPECT_FALSE(ledger.held_by_another("team/app.git:refs/tags/v1", "p1"));
  EXPECT_TRUE(ledger.held_by_another("team/app.git:refs/tags/v1", "p2"));
  EXPECT_EQ(ledger.release("p1"), std::vector<std::string>{"team/app.git:refs/tags/v1"});
  // Released: nothing is held any more, and a second take finds nothing.
  EXPECT_FALSE(ledger.defer_if_held("team/app.git:refs/heads/main"));
  EXPECT_TRUE(ledger.take("p1").updates.empty());
  EXPECT_TRUE(ledger.release("p1").empty());
}

TEST(PushLedger, TakingAPushWaitsForItsDecision) {
  PushLedger ledger;
  ledger.open("p1", {update("refs/heads/main")});
  std::atomic<bool> taken{false};
  auto settling = std::async(std::launch::async, [&] {
    PushLedger::Taken t = ledger.take("p1");
    taken = true;
    return t.updates.size();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(taken.load()) << "a push was taken while it was still being decided";
  // Another push is not held up by it.
  ledger.open("p2", {update("refs/heads/dev")});
  ledger.decided("p2");
  EXPECT_EQ(ledger.take("p2").updates.size(), 1u);
  ledger.decided("p1");
  ASSERT_EQ(settling.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(settling.get(), 1u);
  // A push never opened is taken at once, empty.
  EXPECT_TRUE(ledger.take("never").updates.empty());
}

// A gateway push is opened only between its beginning and its settling: a
// hook's request that reaches the node after its git has ended finds the
// push gone, and nothing is opened for it.
TEST(PushLedger, AGatewayPushOpensOnlyWhileItsGitRuns) {
  PushLedger ledger;
  EXPECT_FALSE(ledger.open("never-begun", {update("refs/heads/main")}, true));
  EXPECT_FALSE(ledger.defer_if_held("team/app.git:refs/heads/main"));
  ledger.begin("p1");
  EXPECT_TRUE(ledger.open("p1", {update("refs/heads/main"), update("refs/tags/v1")}, true));
  ledger.landed("p1", {7, 8});
  ledger.decided("p1");
  PushLedger::Taken taken = ledger.take("p1");
  ASSERT_EQ(taken.landed.size(), 2u);
  EXPECT_EQ(taken.landed[0], std::optional<uint64_t>(7));
  EXPECT_EQ(taken.landed[1], std::optional<uint64_t>(8));
  // Settled: a late request for it is not opened.
  EXPECT_FALSE(ledger.open("p1", {update("refs/heads/main")}, true));
  // Begun and settled before its hook was heard.
  ledger.begin("p2");
  EXPECT_TRUE(ledger.take("p2").updates.empty());
  EXPECT_FALSE(ledger.open("p2", {update("refs/heads/main")}, true));
}

// Two pushes of one ref at once (the second refused, or both sent the same
// commit): the ref stays held while either is open, an API landing on it
// waits for each, and a push that landed nothing has no entry to move back.
TEST(PushLedger, TwoPushesOfOneRefEachHoldIt) {
  PushLedger ledger;
  ledger.open("first", {update("refs/heads/zz")});
  ledger.open("second", {update("refs/heads/zz")});
  ledger.landed("first", {5});
  ledger.decided("first");
  ledger.decided("second");
  EXPECT_TRUE(ledger.defer_if_held("team/app.git:refs/heads/zz"));
  PushLedger::Taken second = ledger.take("second");
  ASSERT_EQ(second.landed.size(), 1u);
  EXPECT_FALSE(second.landed[0]);
  EXPECT_EQ(second.deferred, std::vector<std::string>{"team/app.git:refs/heads/zz"});
  EXPECT_TRUE(ledger.defer_if_held("team/app.git:refs/heads/zz")) << "the first push's hold went with the second";
  EXPECT_TRUE(ledger.held_by_another("team/app.git:refs/heads/zz", "second"));
  EXPECT_TRUE(ledger.repo_held_by_another("team/app.git", "second"));
  EXPECT_EQ(ledger.release("second"), std::vector<std::string>{"team/app.git:refs/heads/zz"});
  PushLedger::Taken first = ledger.take("first");
  EXPECT_EQ(first.landed[0], std::optional<uint64_t>(5));
  EXPECT_EQ(first.deferred.size(), 2u);
  EXPECT_FALSE(ledger.repo_held_by_another("team/app.git", "first"));
  ledger.release("first");
  EXPECT_FALSE(ledger.defer_if_held("team/app.git:refs/heads/zz"));
}

}  // namespace
}  // namespace orvel
