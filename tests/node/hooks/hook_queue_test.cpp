// The bounded queue and the hook-sender slot: the producer never waits, a
// full or closed queue counts a drop, and the receiver tells a time-out from
// a close and drains what was queued first.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "node/hooks/hook_queue.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::sample_hook_event;

// Checks that events pass from a sender to a receiver in order, and that a lost event shows up in
// a counter instead of a wait. make_hook_queue yields the two ends, and the seq set here tells
// which event came out. The slot tests move senders into a HookSenderSlot while the test keeps the
// receivers, which show what became of the queue behind a replaced or cleared sender. The last
// test needs no queue: it builds events straight from a log entry.
HookEvent event_number(uint64_t n) {
  HookEvent e = sample_hook_event();
  e.seq = n;
  return e;
}

// The deadline is fixed at the call, so in(0ms) is already due when receive_until looks at it and
// the call acts as a poll.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

TEST(HookQueue, HoldsCapacityEventsInOrderAndCountsTheRest) {
  auto [sender, receiver] = make_hook_queue();
  for (uint64_t i = 0; i < kHookQueueCapacity; ++i) ASSERT_EQ(sender.offer(event_number(i)), HookOffer::Queued);
  // A refused event leaves the queue as it was: the loop below still finds 0 as the oldest number,
  // so nothing was evicted to make room.
  EXPECT_EQ(sender.offer(event_number(999)), HookOffer::Dropped);
  EXPECT_EQ(sender.offer(event_number(998)), HookOffer::Dropped);
  EXPECT_EQ(sender.dropped()->load(), 2u);
  for (uint64_t i = 0; i < kHookQueueCapacity; ++i) {
    HookReceipt r = receiver.receive_until(in(0ms));
    ASSERT_TRUE(std::holds_alternative<HookEvent>(r));
    EXPECT_EQ(std::get<HookEvent>(r).seq, i);
  }
  // Room again after the consumer took events.
  EXPECT_EQ(sender.offer(event_number(1000)), HookOffer::Queued);
  EXPECT_EQ(sender.dropped()->load(), 2u);
}

TEST(HookQueue, TimeOutIsNotClose) {
  auto [sender, receiver] = make_hook_queue();
  auto start = std::chrono::steady_clock::now();
  HookReceipt r = receiver.receive_until(in(50ms));
  EXPECT_TRUE(std::holds_alternative<HookTimedOut>(r));
  // The start is read before the deadline is computed, so less than 50 ms here can only mean an
  // early return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // A waiting receiver wakes for an event offered from another thread.
  std::thread producer([&] {
    // Gives the receiver time to block first, so that the offer has to wake it. In the other order
    // the event is simply queued and the test still passes.
    std::this_thread::sleep_for(20ms);
    (void)sender.offer(event_number(1));
  });
  HookReceipt woke = receiver.receive_until(in(5s));
  producer.join();
  ASSERT_TRUE(std::holds_alternative<HookEvent>(woke));
}

TEST(HookQueue, CloseDrainsQueuedEventsThenReportsClosed) {
  auto [sender, receiver] = make_hook_queue();
  ASSERT_EQ(sender.offer(event_number(1)), HookOffer::Queued);
  ASSERT_EQ(sender.offer(event_number(2)), HookOffer::Queued);
  // Fetched before the close and read after it. The two queued events are not counted as lost; the
  // one refused offer makes it 1.
  HookDropCounter dropped = sender.dropped();
  sender.close();
  EXPECT_EQ(sender.offer(event_number(3)), HookOffer::Dropped);
  EXPECT_EQ(dropped->load(), 1u);
  EXPECT_EQ(std::get<HookEvent>(receiver.receive_until(in(0ms))).seq, 1u);
  EXPECT_EQ(std::get<HookEvent>(receiver.receive_until(in(0ms))).seq, 2u);
  EXPECT_TRUE(std::holds_alternative<HookQueueClosed>(receiver.receive_until(in(5s))));
}

TEST(HookQueue, DestroyingEitherEndCloses) {
  {
    auto [sender, receiver] = make_hook_queue();
    // The optional lets the test destroy the sender at a chosen moment. The moved-from binding
    // outlives it and must not keep the queue open.
    std::optional<HookSender> s(std::move(sender));
    std::thread waiter([&] { EXPECT_TRUE(std::holds_alternative<HookQueueClosed>(receiver.receive_until(in(5s)))); });
    std::this_thread::sleep_for(20ms);
    s.reset();  // wakes the waiting receiver
    // The waiter uses receiver by reference, so it has to end before the block does.
    waiter.join();
  }
  {
    auto pair = make_hook_queue();
    HookSender sender = std::move(pair.first);
    { HookReceiver gone = std::move(pair.second); }
    EXPECT_EQ(sender.offer(event_number(1)), HookOffer::Dropped);  // the delivery thread is gone
    EXPECT_EQ(sender.dropped()->load(), 1u);
  }
}

TEST(HookSenderSlot, EmptySlotBuildsNothingAndCountsNothing) {
  HookSenderSlot slot;
  // Staying at 0 shows that offer_with looks for a sender before it runs the builder, so a
  // producer without hooks does not pay for an event.
  int built = 0;
  EXPECT_EQ(slot.offer_with([&] {
    ++built;
    return event_number(1);
  }), HookOffer::NoSender);
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(slot.installed());
}

TEST(HookSenderSlot, InstallReplacesAndClosesThePreviousQueue) {
  HookSenderSlot slot;
  auto [first, first_rx] = make_hook_queue();
  // Kept apart because the sender moves into the slot. It still reads 0 at the end, since
  // replacing a queue does not count the event it held as dropped.
  HookDropCounter first_dropped = first.dropped();
  slot.install(std::move(first));
  EXPECT_EQ(slot.offer(event_number(1)), HookOffer::Queued);

  auto [second, second_rx] = make_hook_queue();
  slot.install(std::move(second));
  // The first queue is closed but still hands over what it held.
  EXPECT_EQ(std::get<HookEvent>(first_rx.receive_until(in(0ms))).seq, 1u);
  EXPECT_TRUE(std::holds_alternative<HookQueueClosed>(first_rx.receive_until(in(1s))));
  EXPECT_EQ(slot.offer(event_number(2)), HookOffer::Queued);
  EXPECT_EQ(std::get<HookEvent>(second_rx.receive_until(in(0ms))).seq, 2u);
  EXPECT_EQ(first_dropped->load(), 0u);

  slot.clear();
  EXPECT_TRUE(std::holds_alternative<HookQueueClosed>(second_rx.receive_until(in(1s))));
  EXPECT_EQ(slot.offer(event_number(3)), HookOffer::NoSender);
}

TEST(HookSenderSlot, ProducersNeverWaitForAStalledConsumer) {
  HookSenderSlot slot;
  auto [sender, receiver] = make_hook_queue();
  HookDropCounter dropped = sender.dropped();
  slot.install(std::move(sender));
  // Nobody receives: four producers offer far more than the queue holds.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&slot, t] {
      for (int i = 0; i < 1000; ++i) (void)slot.offer(event_number(static_cast<uint64_t>(t * 1000 + i)));
    });
  }
  for (std::thread& p : producers) p.join();
  // Nobody takes an event: an offer that waited for room would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Exact even with four threads: each of the 4000 offers either takes a free place or adds one to
  // the counter. A capacity of 100 would leave 3900 drops.
  EXPECT_EQ(dropped->load(), 4000u - kHookQueueCapacity);
}

TEST(HookEventFromEntry, RefValuesAsGitOidsOrDigestText) {
  OpEntry entry;
  entry.seq = 42;
  entry.workspace = "ops/agent";
  ContentHash entry_hash{kCodecBlake3, std::string(32, '\x01')};
  // The codec decides how a ref value is printed: the git codecs give bare lower-case hex, so 20
  // bytes of 0xab become `ab` twenty times, while a BLAKE3 value goes through digest_text.
  ContentHash sha1{kCodecGitSha1, std::string(20, '\xab')};
  ContentHash sha256{kCodecGitSha256, std::string(32, '\x0c')};
  ContentHash blake{kCodecBlake3, std::string(32, '\xff')};

  HookEvent set = make_hook_event(entry, entry_hash, "acme/app:refs/heads/main", sha1, sha256);
  EXPECT_EQ(set.ref_key, "acme/app:refs/heads/main");
  auto repeat = [](const char* pair, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pair;
    return s;
  };
  EXPECT_EQ(*set.old_value, repeat("ab", 20));
  EXPECT_EQ(*set.new_value, repeat("0c", 32));
  EXPECT_EQ(set.seq, 42u);
  EXPECT_EQ(set.entry, digest_text(entry_hash));
  EXPECT_EQ(set.actor, "ops/agent");
  EXPECT_FALSE(set.key_id.has_value());

  // The first field of the witness comes back as key_id; the unsigned entry above gave none.
  entry.author_sig = Witness{"1e-key", "sig", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  HookEvent deleted = make_hook_event(entry, entry_hash, "acme/app:refs/tags/v1", blake, std::nullopt);
  EXPECT_EQ(*deleted.old_value, digest_text(blake));
  EXPECT_FALSE(deleted.new_value.has_value());
  EXPECT_EQ(deleted.key_id, std::optional<std::string>("1e-key"));

  HookEvent created = make_hook_event(entry, entry_hash, "k", std::nullopt, sha1);
  EXPECT_FALSE(created.old_value.has_value());
}

}  // namespace
}  // namespace orvel
