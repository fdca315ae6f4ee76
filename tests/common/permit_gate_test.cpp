#include "common/permit_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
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

// A timed waiter gives up at its deadline without taking or losing a
// permit; one that is still waiting when a permit comes back takes it.
TEST(PermitGate, ATimedWaitGivesUpAtItsDeadlineAndLosesNoPermit) {
  PermitGate gate(1);
  gate.acquire();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.try_acquire_until(started + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_EQ(gate.waiting(), 0u);

  std::future<bool> patient =
      std::async(std::launch::async, [&] { return gate.try_acquire_until(std::chrono::steady_clock::now() + 10s); });
  wait_for_waiters(gate, 1);
  gate.release();
  EXPECT_TRUE(patient.get());
  // The patient waiter holds the one permit now; after it gives it back the
  // count is whole again.
  EXPECT_FALSE(gate.try_acquire_until(std::chrono::steady_clock::now()));
  gate.release();
  EXPECT_TRUE(gate.try_acquire_until(std::chrono::steady_clock::now()));
  gate.release();
}

TEST(PermitGate, ZeroPermitsIsOne) {
  PermitGate gate(0);
  EXPECT_EQ(gate.permits(), 1u);
  PermitGate::Hold hold(gate);
  EXPECT_EQ(gate.waiting(), 0u);
}

// A job handed over with a permit free runs at once on the calling thread;
// what it throws reaches the caller and its permit comes back.
TEST(PermitGate, AJobWithAPermitFreeRunsHereAndNow) {
  PermitGate gate(1);
  std::thread::id ran_on;
  gate.run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THROW(gate.run([] { throw std::runtime_error("job"); }), std::runtime_error);
  PermitGate::Hold hold(gate);  // the permit came back: this does not wait
  EXPECT_EQ(gate.waiting(), 0u);
}

// With every permit held, run() returns at once and the jobs run later on
// the gate's threads, in the order they were handed over, and never more at
// once than there are permits, counting the holders through acquire.
TEST(PermitGate, JobsHandedOverWhileEveryPermitIsHeldRunInOrderWithinTheCap) {
  for (size_t permits : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(permits);
    PermitGate gate(permits);
    for (size_t i = 0; i < permits; ++i) gate.acquire();
    std::atomic<int> inside{static_cast<int>(permits)};
    std::atomic<int> most{0};
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> done{0};
    constexpr int kJobs = 200;
    for (int j = 0; j < kJobs; ++j) {
      gate.run([&, j] {
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard hold(m);
          order.push_back(j);
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
        done.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);  // nothing ran while the permits were held
    for (size_t i = 0; i < permits; ++i) {
      inside.fetch_sub(1);
      gate.release();
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (done.load() < kJobs) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "only " << done.load() << " jobs ran";
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(most.load(), static_cast<int>(permits));
    // With one permit they run one at a time, so in exactly that order.
    if (permits == 1) {
      std::vector<int> expected(kJobs);
      for (int j = 0; j < kJobs; ++j) expected[static_cast<size_t>(j)] = j;
      EXPECT_EQ(order, expected);
    }
  }
}

// A caller that lends its thread keeps its permit after its own job and runs
// queued jobs in order while it has nothing else to do; once it has, the
// rest run on the gate's threads.
TEST(PermitGate, ACallerWithNothingToDoRunsQueuedJobsUntilItHasAgain) {
  PermitGate gate(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::pair<int, bool>> ran;  // (job, on the calling thread)
  std::atomic<int> done{0};
  auto other = [&](int k) {
    return [&, k] {
      std::lock_guard hold(m);
      ran.emplace_back(k, std::this_thread::get_id() == caller);
      done.fetch_add(1);
    };
  };
  // The caller's own job queues five more: its permit is the only one.
  gate.run([&] { for (int k = 1; k <= 5; ++k) gate.run(other(k)); }, [&] { return done.load() < 3; });
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (done.load() < 5) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "only " << done.load() << " jobs ran";
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard hold(m);
  EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}, {4, false}, {5, false}}));
}

// Destroying the gate runs what is still queued: a queued job may be the only
// way its submitter ever hears back.
TEST(PermitGate, JobsStillQueuedRunBeforeTheGateIsGone) {
  std::atomic<int> ran{0};
  {
    PermitGate gate(2);
    gate.acquire();
    gate.acquire();
    for (int j = 0; j < 10; ++j) gate.run([&] { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 0);
    gate.release();
    gate.release();
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace orvel
