// ReplyChannel: a one-shot channel carrying exactly one answer from the thread
// that decides a request back to the thread that waits for it.
//
//   auto [tx, rx] = make_reply_channel<Reply>();
//   // decider thread:            // waiting thread:
//   tx.send(reply);               std::optional<Reply> r = rx.wait();
//
// A sender that is destroyed without sending closes the channel, and wait()
// then returns nothing instead of blocking for ever: the waiter can tell that
// the answering side is gone. A sent value whose receiver is gone is dropped.
//
// The channel is one atomic word and, only when the receiver goes to sleep
// before the answer is in, one futex wait and one wake: the answer is the
// only thing that ever wakes a waiting submitter, and no lock is shared
// between the two sides. (A mutex and condition variable here made the
// sender block on the mutex whenever the answer came while the receiver was
// just settling down to wait, which under load cost a second wake-up.)
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace orvel {

namespace reply_detail {

enum : uint32_t {
  kOpen = 0,      // nothing sent yet, the receiver is not asleep
  kSleeping = 1,  // nothing sent yet, the receiver is (about to be) asleep
  kClosed = 2,    // a value was sent, or the sender is gone
};

template <class T>
struct Shared {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> state{kOpen};
  // Written by the sender before `state` becomes kClosed, read by the
  // receiver only after it saw kClosed: never touched by both at once.
  std::optional<T> value;

  uint32_t* word() { return reinterpret_cast<uint32_t*>(&state); }

  // The sender's last step: marks the channel closed and wakes the receiver
  // when it sleeps.
  void close() {
    if (state.exchange(kClosed, std::memory_order_acq_rel) == kSleeping) {
      ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Returns once the channel is closed.
  void wait_closed() {
    uint32_t s = state.load(std::memory_order_acquire);
    while (s != kClosed) {
      if (s == kOpen && !state.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) continue;
      // Returns at once unless the word still reads kSleeping; spurious
      // returns and signals are seen by looking again.
      ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
      s = state.load(std::memory_order_acquire);
    }
  }
};

}  // namespace reply_detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_detail::Shared<T>> s) : s_(std::move(s)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ReplySender(ReplySender&& o) noexcept : s_(std::move(o.s_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { close(); }

  // False once the value was sent or the sender given up.
  bool pending() const { return s_ != nullptr; }

  // Delivers the one value; later calls do nothing.
  void send(T value) {
    if (!s_) return;
    s_->value.emplace(std::move(value));
    s_->close();
    s_.reset();
  }

 private:
  void close() {
    if (!s_) return;
    s_->close();
    s_.reset();
  }

  std::shared_ptr<reply_detail::Shared<T>> s_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<reply_detail::Shared<T>> s) : s_(std::move(s)) {}
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;

  // The value is in, or the sender is gone: wait() will not block.
  bool ready() const { return s_->state.load(std::memory_order_acquire) == reply_detail::kClosed; }

  // Waits for the value; nothing when the sender went away without one.
  std::optional<T> wait() {
    s_->wait_closed();
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<reply_detail::Shared<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto shared = std::make_shared<reply_detail::Shared<T>>();
  return {ReplySender<T>(shared), ReplyReceiver<T>(shared)};
}

}  // namespace orvel
