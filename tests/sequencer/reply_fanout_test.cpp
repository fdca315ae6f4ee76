#include "sequencer/reply_fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace orvel {
namespace {

TEST(ReplyFanout, RunsEverySendExactlyOnceBeforeReturning) {
  for (size_t helpers : {size_t{0}, size_t{1}, size_t{3}}) {
    ReplyFanout fanout(helpers);
    for (size_t n : {size_t{0}, size_t{1}, ReplyFanout::kMinParallel - 1, size_t{256}, size_t{1000}}) {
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

TEST(ReplyFanout, ManyGenerationsInARow) {
  ReplyFanout fanout(2);
  std::atomic<size_t> total{0};
  for (int round = 0; round < 2000; ++round) fanout.run(64, [&](size_t) { total.fetch_add(1); });
  EXPECT_EQ(total.load(), 2000u * 64u);
}

}  // namespace
}  // namespace orvel
