#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  rx.close();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.pop(), 1);
  EXPECT_EQ(rx.try_pop(), 2);
  EXPECT_EQ(rx.pop(), std::nullopt);
}

TEST(MpscQueue, PopEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_mpsc_queue<int>();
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
  tx.send(8);
  EXPECT_EQ(rx.wait(), 7);
}

}  // namespace
}  // namespace orvel
