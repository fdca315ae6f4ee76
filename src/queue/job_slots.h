// JobSlots: a bound on how many CI jobs run at once across every executor
// that shares it. The node keeps one for the whole process, so rounds for
// many targets at the same time cannot start more job processes than it
// allows; a job waits for a free slot before its process starts, and the
// wait does not count against its time limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvel {

class JobSlots {
 public:
  explicit JobSlots(size_t slots) : free_(slots == 0 ? 1 : slots), total_(free_) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  size_t total() const { return total_; }

  // Blocks until a slot is free and takes it.
  void acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    freed_.wait(hold, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

  // Holds one slot for its scope.
  class Held {
   public:
    explicit Held(JobSlots* slots) : slots_(slots) {
      if (slots_) slots_->acquire();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (slots_) slots_->release();
    }

   private:
    JobSlots* slots_;
  };

 private:
  std::mutex mutex_;  // "job slots lock": guards free_
  std::condition_variable freed_;
  size_t free_;
  const size_t total_;
};

}  // namespace orvel
