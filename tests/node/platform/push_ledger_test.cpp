// The push ledger: a push holds its refs from its opening until it is taken,
// landings on held refs are deferred under it, and taking a push waits for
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
  // Taken: nothing is held any more, and a second take finds nothing.
  EXPECT_FALSE(ledger.defer_if_held("team/app.git:refs/heads/main"));
  EXPECT_TRUE(ledger.take("p1").updates.empty());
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

}  // namespace
}  // namespace orvel
