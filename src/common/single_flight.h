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
#pragma once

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
  std::shared_ptr<const T> get(const std::function<T()>& compute) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The first computation that begins after now.
    const uint64_t need = started_ + 1;
    while (true) {
      if (finished_ >= need) return answer_;
      if (!running_) break;
      ++waiting_;
      ended_.wait(lock);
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
