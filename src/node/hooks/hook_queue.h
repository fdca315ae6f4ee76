// The bounded queue between the sequencer's apply step and the webhook
// delivery thread, and the hook-sender slot the apply step offers through.
//
//   auto [sender, receiver] = make_hook_queue();
//   slot.install(std::move(sender));          // start_webhooks
//   slot.offer(event);                        // apply step: never waits
//   receiver.receive_until(deadline);         // delivery thread
//
// The queue holds at most kHookQueueCapacity events in order. An offer to a
// full queue, or to a closed one, hands nothing over: the producer counts the
// event in the shared dropped counter instead. The queue closes when its
// HookSender goes (or is closed) and when its HookReceiver goes; the receiver
// still drains what was queued before the close.
//
// Lock order: "hooks lock" (the slot), then "hook queue lock" (the queue's
// own, a leaf). The apply step takes "hooks lock" after every other lock it
// holds and holds it only for the offer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "node/hooks/hook_event.h"

namespace orvel {

inline constexpr size_t kHookQueueCapacity = 256;

namespace hook_queue_detail {
struct Shared {
  // "hook queue lock": guards items and closed. A leaf lock.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<HookEvent> items;
  bool closed = false;
};
}  // namespace hook_queue_detail

// Events the producer could not hand over; incremented by the producer,
// read by the delivery thread.
using HookDropCounter = std::shared_ptr<std::atomic<uint64_t>>;

enum class HookOffer {
  Queued,
  Dropped,   // the queue was full or closed; the dropped counter was incremented
  NoSender,  // no sender installed: no event, nothing counted
};

// The producer's handle: the sending side of the queue and the dropped
// counter. Sole owner of its side: destroying it closes the queue.
class HookSender {
 public:
  HookSender(std::shared_ptr<hook_queue_detail::Shared> queue, HookDropCounter dropped)
      : queue_(std::move(queue)), dropped_(std::move(dropped)) {}
  HookSender(HookSender&&) noexcept = default;
  HookSender& operator=(HookSender&& other) noexcept;
  HookSender(const HookSender&) = delete;
  HookSender& operator=(const HookSender&) = delete;
  ~HookSender() { close(); }

  // Queues the event without waiting; a full or closed queue drops it and
  // counts it.
  HookOffer offer(HookEvent event);
  // Closes the queue: later offers are dropped and counted, the receiver
  // drains what is queued and then sees the close.
  void close();
  const HookDropCounter& dropped() const { return dropped_; }

 private:
  std::shared_ptr<hook_queue_detail::Shared> queue_;
  HookDropCounter dropped_;
};

struct HookTimedOut {};
struct HookQueueClosed {};
using HookReceipt = std::variant<HookEvent, HookTimedOut, HookQueueClosed>;

// The delivery thread's end. Destroying it closes the queue and drops what is
// still queued.
class HookReceiver {
 public:
  explicit HookReceiver(std::shared_ptr<hook_queue_detail::Shared> queue) : queue_(std::move(queue)) {}
  HookReceiver(HookReceiver&&) noexcept = default;
  HookReceiver& operator=(HookReceiver&&) noexcept = delete;
  HookReceiver(const HookReceiver&) = delete;
  HookReceiver& operator=(const HookReceiver&) = delete;
  ~HookReceiver();

  // The next event, or HookTimedOut once `deadline` (monotonic clock) has
  // passed with the queue empty, or HookQueueClosed once it is closed and empty.
  HookReceipt receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<hook_queue_detail::Shared> queue_;
};

// A queue of kHookQueueCapacity events with its dropped counter at 0.
std::pair<HookSender, HookReceiver> make_hook_queue();

// The hook-sender slot: an optional HookSender behind "hooks lock", created
// empty with the sequencer, shared by the decider (which offers) and the
// platform state (through which start_webhooks installs the sender).
class HookSenderSlot {
 public:
  HookSenderSlot() = default;
  HookSenderSlot(const HookSenderSlot&) = delete;
  HookSenderSlot& operator=(const HookSenderSlot&) = delete;

  // The producer contract: with a sender installed, builds the event with
  // `make()` and offers it without waiting (a failed offer counts a drop);
  // with none, builds nothing and gives NoSender.
  template <class MakeEvent>
  HookOffer offer_with(MakeEvent&& make) {
    std::lock_guard lock(mu_);
    if (!sender_) return HookOffer::NoSender;
    return sender_->offer(make());
  }
  HookOffer offer(HookEvent event);

  // Replaces any installed sender, which closes its queue (its thread drains
  // and ends).
  void install(HookSender sender);
  // Drops the installed sender, closing its queue.
  void clear();
  bool installed();

 private:
  // "hooks lock": guards sender_. Taken after every other lock of the apply step.
  std::mutex mu_;
  std::optional<HookSender> sender_;
};

}  // namespace orvel
