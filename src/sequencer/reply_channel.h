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
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvel {

namespace reply_detail {

template <class T>
struct Shared {
  // "reply lock": guards value and closed; a leaf lock.
  std::mutex mu;
  std::condition_variable done;
  std::optional<T> value;
  bool closed = false;  // a value was sent, or the sender is gone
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
    {
      std::lock_guard lock(s_->mu);
      s_->value.emplace(std::move(value));
      s_->closed = true;
    }
    s_->done.notify_one();
    s_.reset();
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->done.notify_one();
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

  // Waits for the value; nothing when the sender went away without one.
  std::optional<T> wait() {
    std::unique_lock lock(s_->mu);
    s_->done.wait(lock, [&] { return s_->closed; });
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
