#include "sequencer/reply_fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <set>
#include <thread>
#include <vector>

namespace orvel {
namespace {

TEST(ReplyFanout, RunsEverySendExactlyOnceBeforeReturning) {
  for (size_t helpers : {size_t{0}, size_t{1}, size_t{3}}) {
    ReplyFanout fanout(helpers);
    for (size_t n : {size_t{0}, size_t{1}, ReplyFanout::kMinParallel - 1, ReplyFanout::kMinParallel,
                     2 * ReplyFanout::kMinParallel, size_t{256}, size_t{1000}}) {
      std::vector<std::atomic<int>> hits(n);
      fanout.run(n, [&](size_t i) { hits[i].fetch_add(1); });
      // Every send has run by the time run() returns, each exactly once.
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "helpers " << helpers << " n " << n << " i " << i;
    }
  }
}

TEST(ReplyFanout, SmallBatchesStayOnTheCallingThread) {
  ReplyFanout fanout(3);
  std::set<std::thread::id> threads;
  fanout.run(ReplyFanout::kMinParallel - 1, [&](size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ReplyFanout, OnlyTheHelpersABatchNeedsTakePart) {
  ReplyFanout fanout(3);
  for (auto [n, most_threads] : {std::pair{ReplyFanout::kMinParallel, size_t{1}},
                                 std::pair{2 * ReplyFanout::kMinParallel, size_t{2}},
                                 std::pair{3 * ReplyFanout::kMinParallel, size_t{3}}}) {
    for (int round = 0; round < 50; ++round) {
      std::mutex m;
      std::set<std::thread::id> threads;
      fanout.run(n, [&](size_t) {
        std::this_thread::yield();  // leave the woken helpers something to take
        std::lock_guard hold(m);
        threads.insert(std::this_thread::get_id());
      });
      ASSERT_LE(threads.size(), most_threads) << "n " << n;
    }
  }
}

TEST(ReplyFanout, ManyGenerationsInARow) {
  // Sizes that need one, none, all and some of the helpers, one after another:
  // a helper left out of one generation must still be there for the next.
  ReplyFanout fanout(3);
  const size_t sizes[] = {64, 10, 1000, 96, 40, 256};
  std::atomic<size_t> total{0};
  size_t expected = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t n = sizes[round % 6];
    fanout.run(n, [&](size_t) { total.fetch_add(1); });
    expected += n;
  }
  EXPECT_EQ(total.load(), expected);
}

}  // namespace
}  // namespace orvel
