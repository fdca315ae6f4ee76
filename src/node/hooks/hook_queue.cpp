/*
 * Passes events from the apply step to the delivery thread through one mutex-guarded deque that
 * both ends share. A sender pushes and signals, and the receiver waits until an event, a close or
 * its deadline ends the wait. Closing only sets a flag and wakes the waiter, so events already
 * queued are still received.
 */
#include "node/hooks/hook_queue.h"

namespace orvel {

HookSender& HookSender::operator=(HookSender&& other) noexcept {
  if (this != &other) {
    // Without this close, the old queue would lose its sender while still marked open, and its
    // receiver would never see HookQueueClosed.
    close();
    queue_ = std::move(other.queue_);
    dropped_ = std::move(other.dropped_);
  }
  return *this;
}

HookOffer HookSender::offer(HookEvent event) {
  if (queue_) {
    std::lock_guard lock(queue_->mu);
    if (!queue_->closed && queue_->items.size() < kHookQueueCapacity) {
      queue_->items.push_back(std::move(event));
      queue_->ready.notify_one();
      return HookOffer::Queued;
    }
  }
  // Reached when the queue is full, closed by the receiver, or already released by close().
  if (dropped_) dropped_->fetch_add(1, std::memory_order_relaxed);
  return HookOffer::Dropped;
}

void HookSender::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
  queue_.reset();
}

HookReceiver::~HookReceiver() {
  if (!queue_) return;
  // Declared before the lock's scope, so the leftover events are destroyed after the mutex is
  // released.
  std::deque<HookEvent> left;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
    left.swap(queue_->items);
  }
}

HookReceipt HookReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_->mu);
  for (;;) {
    if (!queue_->items.empty()) {
      HookEvent event = std::move(queue_->items.front());
      queue_->items.pop_front();
      return event;
    }
    if (queue_->closed) return HookQueueClosed{};
    // An event or a close can arrive just as the wait times out; the loop then goes round and
    // returns that instead.
    if (queue_->ready.wait_until(lock, deadline) == std::cv_status::timeout && queue_->items.empty() &&
        !queue_->closed) {
      return HookTimedOut{};
    }
  }
}

std::pair<HookSender, HookReceiver> make_hook_queue() {
  auto shared = std::make_shared<hook_queue_detail::Shared>();
  auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
  return {HookSender(shared, std::move(dropped)), HookReceiver(shared)};
}

HookOffer HookSenderSlot::offer(HookEvent event) {
  std::lock_guard lock(mu_);
  if (!sender_) return HookOffer::NoSender;
  return sender_->offer(std::move(event));
}

void HookSenderSlot::install(HookSender sender) {
  std::optional<HookSender> previous;
  {
    std::lock_guard lock(mu_);
    previous.swap(sender_);
    sender_.emplace(std::move(sender));
  }
  // `previous` closes its queue here, outside "hooks lock".
}

void HookSenderSlot::clear() {
  std::optional<HookSender> previous;
  {
    std::lock_guard lock(mu_);
    previous.swap(sender_);
  }
}

bool HookSenderSlot::installed() {
  std::lock_guard lock(mu_);
  return sender_.has_value();
}

}  // namespace orvel
