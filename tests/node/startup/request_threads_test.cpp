#include "node/startup/request_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, for at most five seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(RequestThreads, AFinishedThreadIsReusedForTheNextBody) {
  RequestThreads threads(5s);
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(eventually([&] { return threads.parked() == (i == 0 ? 0u : 1u); }));
    ASSERT_TRUE(threads.run([&] {
      {
        std::lock_guard<std::mutex> hold(m);
        seen.insert(std::this_thread::get_id());
      }
      ++done;  // last: the test may end as soon as it sees this
    }));
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1; }));
  }
  EXPECT_EQ(seen.size(), 1u) << "one body at a time needs one thread";
}

TEST(RequestThreads, BodiesThatBlockEachHaveTheirOwnThread) {
  // Every body waits for all the others: with fewer threads than bodies this
  // never finishes.
  constexpr int kBodies = 64;
  RequestThreads threads(5s);
  for (int round = 0; round < 2; ++round) {  // the second round runs on parked threads
    std::latch all_running(kBodies);
    std::atomic<int> done{0};
    for (int i = 0; i < kBodies; ++i) {
      ASSERT_TRUE(threads.run([&] {
        all_running.arrive_and_wait();
        ++done;
      }));
    }
    ASSERT_TRUE(eventually([&] { return done.load() == kBodies; })) << "round " << round;
    ASSERT_TRUE(eventually([&] { return threads.parked() == static_cast<size_t>(kBodies); }));
  }
}

TEST(RequestThreads, ParkedThreadsEndWhenIdleAndAtMostMaxParkedStay) {
  RequestThreads threads(100ms, 3);
  std::latch all_running(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(threads.run([&] { all_running.arrive_and_wait(); }));
  ASSERT_TRUE(eventually([&] { return threads.parked() == 3; }));
  EXPECT_TRUE(eventually([&] { return threads.parked() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads.run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(RequestThreads, DestroyingThePoolLetsRunningBodiesFinish) {
  std::atomic<bool> finished{false};
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  {
    RequestThreads threads(10s);
    ASSERT_TRUE(threads.run([] {}));
    ASSERT_TRUE(eventually([&] { return threads.parked() == 1; }));
    ASSERT_TRUE(threads.run([&] {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
      }
      finished = true;  // last: the test may end as soon as it sees this
    }));
  }
  {
    std::lock_guard<std::mutex> hold(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace orvel
