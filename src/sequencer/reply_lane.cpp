#include "sequencer/reply_lane.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace orvel {

ReplyLane::ReplyLane(size_t helpers) : fanout_(helpers) {}

ReplyLane::~ReplyLane() { stop(); }

void ReplyLane::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
  std::lock_guard lock(mu_);
  stopping_ = false;
}

bool ReplyLane::one_waiter(const std::vector<Outgoing>& replies) {
  for (const Outgoing& r : replies) {
    if (r.waiter != replies.front().waiter) return false;
  }
  return true;
}

size_t ReplyLane::distinct_waiters(const std::vector<Outgoing>& replies) {
  waiters_.clear();
  for (const Outgoing& r : replies) waiters_.push_back(r.waiter);
  std::sort(waiters_.begin(), waiters_.end());
  return static_cast<size_t>(std::unique(waiters_.begin(), waiters_.end()) - waiters_.begin());
}

void ReplyLane::send_all(std::vector<Outgoing>& replies) {
  auto send = [&replies](size_t i) {
    Outgoing& r = replies[i];
    r.to.send(std::move(r.reply));
  };
  // Helpers pay off only when many threads are to be woken: the replies of
  // one submitted batch wake one thread, and are sent here in a loop.
  if (distinct_waiters(replies) >= ReplyFanout::kMinParallel) {
    fanout_.run(replies.size(), send);
  } else {
    for (size_t i = 0; i < replies.size(); ++i) send(i);
  }
  replies.clear();
}

void ReplyLane::post(std::vector<Outgoing>& replies) {
  if (replies.empty()) return;
  {
    std::lock_guard lock(mu_);
    const bool idle = queued_.empty() && !sending_;
    if (!idle || !one_waiter(replies)) {
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          // No thread to spare: nothing is queued (nothing could be without
          // a thread), so sending here keeps the order.
        }
      }
      if (thread_.joinable()) {
        queued_.emplace_back();
        queued_.back().swap(replies);
        if (!spare_.empty()) {
          replies.swap(spare_.back());
          spare_.pop_back();
        }
        work_.notify_one();
        return;
      }
    }
  }
  // Nothing is in the lane's hands, so these go out after everything posted
  // before, as they would from the lane; its thread, idle, leaves the fanout
  // to this caller.
  send_all(replies);
}

void ReplyLane::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    work_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;  // stopping, and everything is sent
    std::vector<Outgoing> batch = std::move(queued_.front());
    queued_.pop_front();
    sending_ = true;
    lock.unlock();
    send_all(batch);
    lock.lock();
    sending_ = false;
    spare_.push_back(std::move(batch));
  }
}

}  // namespace orvel
