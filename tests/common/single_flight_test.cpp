// SingleFlight: one computation at a time, shared by every caller that
// waited for it, and never an answer computed before its caller asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/single_flight.h"

namespace orvel {
namespace {

// A computation that numbers itself and blocks until the test lets it end.
class Gate {
 public:
  int compute() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int n = ++began_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= n; });
    return n;
  }
  void release(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = n;
    changed_.notify_all();
  }
  void wait_began(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return began_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int began_ = 0;
  int released_ = 0;
};

void wait_for_waiters(const SingleFlight<int>& flight, uint64_t n) {
  while (flight.waiting() < n) std::this_thread::yield();
}

TEST(SingleFlight, CallersArrivingDuringARunShareTheNextOne) {
  SingleFlight<int> flight;
  Gate gate;
  auto call = [&] { return *flight.get([&] { return gate.compute(); }); };
  auto first = std::async(std::launch::async, call);
  gate.wait_began(1);
  std::vector<std::future<int>> later;
  for (int i = 0; i < 8; ++i) later.push_back(std::async(std::launch::async, call));
  wait_for_waiters(flight, 8);
  gate.release(1);
  EXPECT_EQ(first.get(), 1);
  // Run 1 began before the eight asked: they all get run 2, the only other.
  gate.wait_began(2);
  gate.release(2);
  for (auto& f : later) EXPECT_EQ(f.get(), 2);
  EXPECT_EQ(flight.started(), 2u);
  // A caller after that runs afresh.
  gate.release(3);
  EXPECT_EQ(call(), 3);
}

TEST(SingleFlight, AFailedRunIsThrownToItsCallerAndTheNextCallRunsAgain) {
  SingleFlight<int> flight;
  EXPECT_THROW(flight.get([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(*flight.get([] { return 7; }), 7);
}

// A caller that would wait for another's computation waits at most its
// bound, or until it says its client has gone; the computation goes on and
// is shared by the callers still there.
TEST(SingleFlight, AWaiterGivesUpAtItsBoundOrWhenItsClientHasGone) {
  SingleFlight<int> flight;
  Gate gate;
  auto runner = std::async(std::launch::async, [&] { return *flight.get([&] { return gate.compute(); }); });
  gate.wait_began(1);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(flight.get_within([&] { return gate.compute(); }, std::chrono::milliseconds(200)), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));

  std::atomic<bool> gone{false};
  auto leaving = std::async(std::launch::async, [&] {
    return flight.get_within([&] { return gate.compute(); }, std::chrono::hours(1), [&] { return gone.load(); });
  });
  auto staying = std::async(std::launch::async, [&] { return *flight.get([&] { return gate.compute(); }); });
  wait_for_waiters(flight, 2);
  gone = true;
  EXPECT_EQ(leaving.get(), nullptr);  // within a poll of its client going, while #1 still runs

  gate.release(2);
  EXPECT_EQ(runner.get(), 1);
  EXPECT_EQ(staying.get(), 2);
}

}  // namespace
}  // namespace orvel
