/*
 * Tests two channels between threads: a queue with many senders and one receiver, and a reply
 * channel that delivers a single value. A refused send hands its item back, so an empty result
 * means success. Either end can go away while the other is in use, and that must end a wait
 * instead of prolonging it. Waits on another thread's work run in testing::within with a deadline.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sequencer/mpsc_queue.h"
#include "sequencer/reply_channel.h"
#include "sequencer_test_support.h"

namespace orvel {
namespace {

TEST(MpscQueue, SendToAGoneReceiverHandsTheItemBack) {
  auto [tx, rx] = make_mpsc_queue<std::string>();
  EXPECT_FALSE(tx.send("first"));
  { auto gone = std::move(rx); }
  auto back = tx.send("second");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "second");
  EXPECT_TRUE(tx.is_closed());
}

TEST(MpscQueue, ClosedQueueStillDrainsWhatWasQueued) {
  auto [tx, rx] = make_mpsc_queue<int>();
  ASSERT_FALSE(tx.send(1));
  ASSERT_FALSE(tx.send(2));
  // Closing refuses new items but keeps the two already queued for pop and try_pop.
  rx.close();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.pop(), 1);
  EXPECT_EQ(rx.try_pop(), 2);
  EXPECT_EQ(rx.pop(), std::nullopt);
}

TEST(MpscQueue, PopEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_mpsc_queue<int>();
  // This copy keeps the queue open after the producer and its sender are gone. While it lives, pop
  // would wait on the empty queue, so it is reset before draining.
  MpscSender<int> second = tx;
  std::thread producer([t = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(t.send(i));
  });
  producer.join();
  second.reset();
  auto drained = testing::within(testing::kDeadline, [&] {
    int n = 0;
    while (auto v = rx.pop()) EXPECT_EQ(*v, n++);
    return n;
  });
  EXPECT_EQ(drained, 1000);
}

// Runs of send_all from several threads among single sends: each run arrives
// whole and in order, every single send arrives once.
TEST(MpscQueue, SendAllQueuesItsItemsAsOneUnbrokenRun) {
  auto [tx, rx] = make_mpsc_queue<int>();
  constexpr int kRunners = 4;
  constexpr int kRuns = 50;
  constexpr int kRunLength = 20;
  constexpr int kSingles = 4000;
  std::vector<std::thread> threads;
  for (int r = 0; r < kRunners; ++r) {
    threads.emplace_back([&, r, t = tx] {
      for (int run = 0; run < kRuns; ++run) {
        std::vector<int> items;
        // 1'000'000 * runner + 1'000 * run + position: positive, unique.
        for (int i = 0; i < kRunLength; ++i) items.push_back(1'000'000 * (r + 1) + 1'000 * run + i);
        ASSERT_TRUE(t.send_all(items));
        EXPECT_TRUE(items.empty());
      }
    });
  }
  threads.emplace_back([t = tx] {
    for (int i = 0; i < kSingles; ++i) ASSERT_FALSE(t.send(-1 - i));
  });
  // Each thread owns a copy of the sender; the original must go too, or the last pop would wait
  // for ever.
  tx.reset();
  for (auto& t : threads) t.join();

  auto got = testing::within(testing::kDeadline, [&] {
    std::vector<int> all;
    while (auto v = rx.pop()) all.push_back(*v);
    return all;
  });
  ASSERT_EQ(got.size(), static_cast<size_t>(kRunners * kRuns * kRunLength + kSingles));
  // Singles come from one thread, so they must appear as -1, -2 and so on down to -4000, wherever
  // the runs fall between them.
  int next_single = -1;
  for (size_t i = 0; i < got.size();) {
    if (got[i] < 0) {
      EXPECT_EQ(got[i], next_single--);
      ++i;
      continue;
    }
    // Position 0 is the only multiple of 1000 in a run of 20, and singles are negative, so another
    // value here means that a run was cut.
    ASSERT_EQ(got[i] % 1'000, 0) << "a run starts at its first item, at " << i;
    ASSERT_LE(i + kRunLength, got.size());
    for (int k = 0; k < kRunLength; ++k) ASSERT_EQ(got[i + k], got[i] + k) << "run broken at " << i + k;
    i += kRunLength;
  }
  EXPECT_EQ(next_single, -1 - kSingles);
}

TEST(MpscQueue, SendAllToAClosedQueueLeavesTheItemsWithTheCaller) {
  struct Case {
    const char* name;
    bool receiver_gone;  // else closed by the receiver
  };
  for (const Case c : {Case{"closed", false}, Case{"receiver gone", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_mpsc_queue<std::string>();
    ASSERT_FALSE(tx.send("before"));
    if (c.receiver_gone) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    std::vector<std::string> items{"one", "two", "three"};
    EXPECT_FALSE(tx.send_all(items));
    EXPECT_EQ(items, (std::vector<std::string>{"one", "two", "three"}));
    // With the receiver gone the queue counts as empty, while a closed one still holds "before".
    EXPECT_EQ(tx.queued(), c.receiver_gone ? 0u : 1u);
  }
  // A default sender has no queue at all and refuses in the same way.
  MpscSender<std::string> none;
  std::vector<std::string> items{"kept"};
  EXPECT_FALSE(none.send_all(items));
  EXPECT_EQ(items, (std::vector<std::string>{"kept"}));
}

TEST(ReplyChannel, AGoneSenderIsSeenAsClosedNotAwaitedForEver) {
  auto [tx, rx] = make_reply_channel<int>();
  std::thread dropper([t = std::move(tx)]() mutable { auto gone = std::move(t); });
  auto got = testing::within(testing::kDeadline, [&] { return rx.wait(); });
  dropper.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ReplyChannel, DeliversExactlyTheFirstValue) {
  auto [tx, rx] = make_reply_channel<int>();
  EXPECT_TRUE(tx.pending());
  tx.send(7);
  EXPECT_FALSE(tx.pending());
  // The first value used up the sender, so 8 is dropped without an error.
  tx.send(8);
  EXPECT_EQ(rx.wait(), 7);
}

}  // namespace
}  // namespace orvel
