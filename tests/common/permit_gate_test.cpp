#include "common/permit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace orvel {
namespace {

using namespace std::chrono_literals;

void wait_for_waiters(const PermitGate& gate, size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (gate.waiting() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never saw " << n << " waiters";
    std::this_thread::sleep_for(1ms);
  }
}

// Many more callers than permits: never more holders at once than permits,
// and every caller gets through every time.
TEST(PermitGate, NeverMoreHoldersThanPermitsAndEveryCallerGetsThrough) {
  for (size_t permits : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(permits);
    PermitGate gate(permits);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::future<void>> callers;
    for (int c = 0; c < 48; ++c) {
      callers.push_back(std::async(std::launch::async, [&] {
        for (int round = 0; round < 40; ++round) {
          PermitGate::Hold hold(gate);
          const int now = inside.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          inside.fetch_sub(1);
          done.fetch_add(1);
        }
      }));
    }
    for (auto& c : callers) ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.load(), 48 * 40);
    EXPECT_LE(most.load(), static_cast<int>(permits));
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

// Each permit given back lets one more waiter through: with three callers
// blocked behind the one holder, one release frees exactly one of them, and
// the permits that one gives back free the rest in turn.
TEST(PermitGate, EachReleaseLetsOneWaiterThrough) {
  PermitGate gate(1);
  gate.acquire();
  std::atomic<int> through{0};
  std::vector<std::future<void>> waiters;
  for (int who = 1; who <= 3; ++who) {
    waiters.push_back(std::async(std::launch::async, [&] {
      gate.acquire();
      through.fetch_add(1);
    }));
    wait_for_waiters(gate, static_cast<size_t>(who));
  }
  auto wait_through = [&](int n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (through.load() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never saw " << n << " through";
      std::this_thread::sleep_for(1ms);
    }
  };
  gate.release();
  wait_through(1);
  std::this_thread::sleep_for(20ms);  // a second waiter let through by mistake would show by now
  EXPECT_EQ(through.load(), 1);
  EXPECT_EQ(gate.waiting(), 2u);
  gate.release();
  wait_through(2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(through.load(), 2);
  EXPECT_EQ(gate.waiting(), 1u);
  gate.release();
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(through.load(), 3);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(PermitGate, ZeroPermitsIsOne) {
  PermitGate gate(0);
  EXPECT_EQ(gate.permits(), 1u);
  PermitGate::Hold hold(gate);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace orvel
