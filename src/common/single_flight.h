// SingleFlight<T>: one computation at a time, its answer shared by every
// caller that waited for it.
//
// get(compute) gives an answer computed wholly after the call began: when no
// computation runs, the caller runs one; when one is running, it began
// before this caller arrived, so the caller waits for it to end and then
// for the next, which the first waiter to wake runs and every caller that
// arrived meanwhile shares. However many callers there are, at most one
// computation runs at any moment, and a steady stream of callers costs one
// computation after another, never one per caller.
//
//   t0  A calls: runs #1                     t2  #1 ends: A gets #1; B runs #2
//   t1  B, C call: #1 began before them      t3  #2 ends: B and C get #2
//
// get_within is the same for a caller that waits at most a while: one that
// would wait for another's computation gives up at `max_wait`, or as soon as
// `gone` says whoever asked has left (asked every kGonePoll while it waits),
// and gets nothing. A caller that runs the computation itself waits for it
// whole; the computation is the one to bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace orvel {

template <class T>
class SingleFlight {
 public:
  static constexpr std::chrono::milliseconds kGonePoll{100};

  std::shared_ptr<const T> get(const std::function<T()>& compute) {
    return get_within(compute, std::chrono::milliseconds::max());
  }

  std::shared_ptr<const T> get_within(const std::function<T()>& compute, std::chrono::milliseconds max_wait,
                                      const std::function<bool()>& gone = {}) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point deadline =
        max_wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
            ? Clock::time_point::max()
            : now + max_wait;
    std::unique_lock<std::mutex> lock(mutex_);
    // The first computation that begins after now.
    const uint64_t need = started_ + 1;
    while (true) {
      if (finished_ >= need) return answer_;
      if (!running_) break;
      if (Clock::now() >= deadline || (gone && gone())) return nullptr;
      Clock::time_point until = deadline;
      if (gone && Clock::now() + kGonePoll < until) until = Clock::now() + kGonePoll;
      ++waiting_;
      if (until == Clock::time_point::max()) {
        ended_.wait(lock);
      } else {
        ended_.wait_until(lock, until);
      }
      --waiting_;
    }
    running_ = true;
    started_ = need;
    lock.unlock();
    std::shared_ptr<const T> answer;
    try {
      answer = std::make_shared<const T>(compute());
    } catch (...) {
      lock.lock();
      running_ = false;
      ended_.notify_all();
      throw;
    }
    lock.lock();
    answer_ = answer;
    finished_ = need;
    running_ = false;
    ended_.notify_all();
    return answer;
  }

  // How many computations have begun.
  uint64_t started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // How many callers wait for a computation to end.
  uint64_t waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;  // "single flight lock": guards started_, finished_, waiting_, running_ and answer_
  std::condition_variable ended_;  // a computation ended
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  uint64_t waiting_ = 0;
  bool running_ = false;
  std::shared_ptr<const T> answer_;
};

}  // namespace orvel
