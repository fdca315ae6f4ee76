#include "common/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace orvel {
namespace {

// Every index of every caller's job runs exactly once, and has run by the
// time that caller's run() returns, however the callers' jobs interleave.
TEST(WorkPool, ConcurrentCallersEachRunEveryIndexExactlyOnce) {
  for (size_t threads : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    constexpr int kCallers = 8;
    constexpr size_t kN = 1000;
    std::vector<std::future<std::vector<int>>> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.push_back(std::async(std::launch::async, [&pool] {
        auto counts = std::make_unique<std::atomic<int>[]>(kN);
        for (int round = 0; round < 20; ++round) {
          pool.run(kN, 7, [&](size_t i) { counts[i].fetch_add(1, std::memory_order_relaxed); });
        }
        std::vector<int> out;
        for (size_t i = 0; i < kN; ++i) out.push_back(counts[i].load());
        return out;
      }));
    }
    for (auto& caller : callers) {
      ASSERT_EQ(caller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto counts = caller.get();
      for (size_t i = 0; i < kN; ++i) ASSERT_EQ(counts[i], 20) << "index " << i;
    }
  }
}

TEST(WorkPool, SmallJobsAndAPoolWithoutThreadsRunOnTheCaller) {
  struct Case {
    const char* name;
    size_t threads;
    size_t n;
    size_t chunk;
  };
  const Case cases[] = {
      {"nothing to do", 3, 0, 16},
      {"one chunk", 3, 16, 16},
      {"less than a chunk", 3, 5, 16},
      {"chunk 0 is 1, one index", 3, 1, 0},
      {"no helpers", 0, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool pool(c.threads);
    std::vector<size_t> ran;  // unsynchronised on purpose: only the caller may touch it
    std::set<std::thread::id> on;
    pool.run(c.n, c.chunk, [&](size_t i) {
      ran.push_back(i);
      on.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(ran.size(), c.n);
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(ran[i], i);  // in order, on the caller
    if (c.n > 0) {
      EXPECT_EQ(on, (std::set<std::thread::id>{std::this_thread::get_id()}));
    }
  }
}

TEST(WorkPool, IdleHelpersTakeAShareOfALargeJob) {
  WorkPool pool(2);
  // The caller's first index waits until another thread has taken a chunk:
  // it returns only if a helper works beside it.
  std::atomic<bool> helped{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> caller_waited{false};
  pool.run(64, 1, [&](size_t) {
    if (std::this_thread::get_id() != caller) {
      helped = true;
      return;
    }
    if (caller_waited.exchange(true)) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!helped && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  EXPECT_TRUE(helped.load());
}

TEST(WorkPool, RunsFromInsideAJobFinish) {
  WorkPool pool(2);
  std::atomic<int> inner{0};
  pool.run(8, 1, [&](size_t) { pool.run(50, 3, [&](size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 8 * 50);
}

}  // namespace
}  // namespace orvel
