// MpscQueue: an unbounded first-in, first-out queue with many producers and
// one consumer, the way requests reach the sequencer thread and lag events
// reach the journal thread.
//
//   auto [tx, rx] = make_mpsc_queue<Job>();
//   if (auto back = tx.send(job)) { /* closed: *back was not queued */ }
//   while (auto job = rx.pop()) run(*job);   // ends once closed and drained
//
// The queue is closed when the last sender goes, when the receiver calls
// close(), or when the receiver goes. A closed queue refuses every send and
// hands the item back, so a producer can always tell a live consumer from a
// dead one; the receiver still drains what was queued before the close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvel {

namespace mpsc_detail {

template <class T>
struct Shared {
  // "queue lock": guards items, senders, closed and receiver_waiting. It is a
  // leaf lock: nothing else is taken while it is held.
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool closed = false;
  bool receiver_waiting = false;
  bool woken = false;  // wake() was called since the receiver last saw it

  void close_locked() {
    closed = true;
    if (receiver_waiting) ready.notify_one();
  }
};

}  // namespace mpsc_detail

template <class T>
class MpscSender {
 public:
  MpscSender() = default;
  explicit MpscSender(std::shared_ptr<mpsc_detail::Shared<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  MpscSender(const MpscSender& o) : MpscSender(o.s_) {}
  MpscSender(MpscSender&& o) noexcept : s_(std::move(o.s_)) {}
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~MpscSender() { reset(); }

  // Queues `item`. When the queue is closed nothing is queued and the item is
  // handed back unchanged.
  [[nodiscard]] std::optional<T> send(T item) const {
    if (!s_) return std::optional<T>(std::move(item));
    std::lock_guard lock(s_->mu);
    if (s_->closed) return std::optional<T>(std::move(item));
    s_->items.push_back(std::move(item));
    if (s_->receiver_waiting) s_->ready.notify_one();
    return std::nullopt;
  }

  // Queues every item of `items` as one run, in order, with nothing from
  // another sender between them; `items` is left empty. When the queue is
  // closed nothing is queued, `items` is left as it was and false is returned.
  [[nodiscard]] bool send_all(std::vector<T>& items) const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    for (T& item : items) s_->items.push_back(std::move(item));
    items.clear();
    if (s_->receiver_waiting) s_->ready.notify_one();
    return true;
  }

  // Closes the queue for every sender; what is queued stays for the receiver.
  void close() const {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->close_locked();
  }

  // Items queued and not yet handed to the receiver's thread (a gauge; stale
  // as soon as it is read).
  size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Gives up this sender; the queue closes when the last one goes.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) s_->close_locked();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<mpsc_detail::Shared<T>> s_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;
  explicit MpscReceiver(std::shared_ptr<mpsc_detail::Shared<T>> s) : s_(std::move(s)) {}
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  MpscReceiver(MpscReceiver&& o) noexcept : s_(std::move(o.s_)), local_(std::move(o.local_)) {}
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      discard();
      s_ = std::move(o.s_);
      local_ = std::move(o.local_);
    }
    return *this;
  }
  // Closes the queue and drops whatever is still queued.
  ~MpscReceiver() { discard(); }

  // Waits without a time limit for the next item; nothing once the queue is
  // closed and every queued item has been taken.
  std::optional<T> pop() {
    if (local_.empty()) {
      std::unique_lock lock(s_->mu);
      while (s_->items.empty() && !s_->closed) {
        s_->receiver_waiting = true;
        s_->ready.wait(lock);
        s_->receiver_waiting = false;
      }
      local_.swap(s_->items);
    }
    return take_local();
  }

  // Waits for the next item like pop(), but also returns nothing once wake()
  // was called (from any thread) since the last call that returned for it.
  // Nothing and closed() tells the queue is closed and drained.
  std::optional<T> pop_or_wake() {
    if (local_.empty()) {
      std::unique_lock lock(s_->mu);
      while (s_->items.empty() && !s_->closed && !s_->woken) {
        s_->receiver_waiting = true;
        s_->ready.wait(lock);
        s_->receiver_waiting = false;
      }
      s_->woken = false;
      local_.swap(s_->items);
    }
    return take_local();
  }
  // Ends a wait in pop_or_wake(), or the next one; callable from any thread.
  void wake() const {
    std::lock_guard lock(s_->mu);
    s_->woken = true;
    if (s_->receiver_waiting) s_->ready.notify_one();
  }
  // Closed, and nothing queued is left to take.
  bool closed_and_drained() const {
    if (!local_.empty()) return false;
    std::lock_guard lock(s_->mu);
    return s_->closed && s_->items.empty();
  }
  // The next item if one is queued; never waits.
  std::optional<T> try_pop() {
    if (local_.empty()) {
      std::lock_guard lock(s_->mu);
      local_.swap(s_->items);
    }
    return take_local();
  }

  // Refuses every later send; queued items can still be taken.
  void close() {
    std::lock_guard lock(s_->mu);
    s_->close_locked();
  }

 private:
  std::optional<T> take_local() {
    if (local_.empty()) return std::nullopt;
    std::optional<T> item(std::move(local_.front()));
    local_.pop_front();
    return item;
  }

  void discard() {
    if (!s_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(s_->mu);
      s_->close_locked();
      left.swap(s_->items);
    }
    s_.reset();
    local_.clear();
    // `left` is destroyed here, outside the queue lock: items may own
    // resources whose release takes other locks.
  }

  std::shared_ptr<mpsc_detail::Shared<T>> s_;
  // Items already taken out of the shared queue in one swap, in queue order;
  // still queued as far as the consumer is concerned. Touched only by the
  // receiver's thread, so the queue lock is taken once per burst, not once
  // per item.
  std::deque<T> local_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> make_mpsc_queue() {
  auto shared = std::make_shared<mpsc_detail::Shared<T>>();
  return {MpscSender<T>(shared), MpscReceiver<T>(shared)};
}

}  // namespace orvel
