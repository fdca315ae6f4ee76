// The git slots: handed out in order of arrival, each client address and
// account holding at most its share, and a wait that ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "node/repos/git_slot_gate.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for_waiters(const GitSlotGate& gate, size_t count) {
  const auto deadline = Clock::now() + 10s;
  while (gate.waiting() != count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A permit given back goes to the request that waited for it, not to one
// that asks just after (a holder reconnecting, say).
TEST(GitSlotGate, APermitGivenBackGoesToTheOldestWaiterBeforeANewcomer) {
  GitSlotGate gate(1, 300ms);
  GitSlotGate::Permit holder = gate.enter(Clock::now(), {"10.0.0.1", ""});
  ASSERT_TRUE(holder);
  std::promise<void> first_granted;
  std::promise<void> newcomer_gave_up;
  std::shared_future<void> gave_up = newcomer_gave_up.get_future().share();
  std::thread first([&] {
    GitSlotGate::Permit p = gate.enter(Clock::now() + 10s, {"10.0.0.2", ""});
    EXPECT_TRUE(p);
    first_granted.set_value();
    gave_up.wait();  // holds it past the newcomer's wait, however slow the machine
  });
  ASSERT_TRUE(wait_for_waiters(gate, 1));
  holder = GitSlotGate::Permit();
  // The waiter already has the permit: the newcomer finds none and gives up.
  EXPECT_FALSE(gate.enter(Clock::now(), {"10.0.0.1", ""}));
  newcomer_gave_up.set_value();
  first_granted.get_future().wait();
  first.join();
}

TEST(GitSlotGate, WaitersAreServedInTheirOrderOfArrival) {
  GitSlotGate gate(1, 10s);
  GitSlotGate::Permit holder = gate.enter(Clock::now(), {});
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      GitSlotGate::Permit p = gate.enter(Clock::now(), {"10.0.1." + std::to_string(i), ""});
      ASSERT_TRUE(p);
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(wait_for_waiters(gate, static_cast<size_t>(i) + 1));
  }
  holder = GitSlotGate::Permit();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// With 8 permits one address or one account holds at most 2: its next
// request waits for one of its own to come back, and lets later clients
// pass meanwhile.
TEST(GitSlotGate, OneAddressOrAccountHoldsOnlyItsShare) {
  struct Case {
    const char* name;
    GitClaimant crowd;     // the claimant holding its share
    GitClaimant sibling;   // the same address or account from elsewhere
    GitClaimant stranger;  // shares nothing with it
  };
  const Case cases[] = {
      {"address", {"10.0.0.1", ""}, {"10.0.0.1", ""}, {"10.0.0.2", ""}},
      {"account", {"10.0.0.1", "alice"}, {"10.0.0.9", "alice"}, {"10.0.0.2", "bob"}},
  };
  for (const Case& c : cases) {
    GitSlotGate gate(8, 10s);
    ASSERT_EQ(gate.share(), 2u);
    GitSlotGate::Permit a = gate.enter(Clock::now(), c.crowd);
    GitSlotGate::Permit b = gate.enter(Clock::now(), c.crowd);
    ASSERT_TRUE(a && b) << c.name;
    std::promise<void> third_granted;
    std::thread third([&] {
      GitSlotGate::Permit p = gate.enter(Clock::now(), c.sibling);
      EXPECT_TRUE(p) << c.name;
      third_granted.set_value();
    });
    ASSERT_TRUE(wait_for_waiters(gate, 1)) << c.name;
    // Six permits are free, yet the sibling waits; a stranger behind it passes.
    EXPECT_TRUE(gate.enter(Clock::now(), c.stranger)) << c.name;
    EXPECT_EQ(gate.waiting(), 1u) << c.name;
    a = GitSlotGate::Permit();
    third_granted.get_future().wait();
    third.join();
  }
}

TEST(GitSlotGate, AWaitEndsAtItsLimitFromArrivalAndTakesNothing) {
  GitSlotGate gate(1, 120s);
  GitSlotGate::Permit holder = gate.enter(Clock::now(), {});
  // Arrived 119.8 s ago (in the server's queue): 0.2 s of the wait are left.
  // A wait counted from its entry here would last two minutes; the bound
  // below only tells the two apart, with room for a loaded machine.
  const auto began = Clock::now();
  EXPECT_FALSE(gate.enter(began - 119800ms, {"10.0.0.1", ""}));
  const auto waited = Clock::now() - began;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(gate.waiting(), 0u);
  holder = GitSlotGate::Permit();
  EXPECT_TRUE(gate.enter(Clock::now(), {"10.0.0.1", ""}));
}

}  // namespace
}  // namespace orvel
