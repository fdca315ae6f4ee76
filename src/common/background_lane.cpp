#include "common/background_lane.h"

#include <algorithm>

#include "common/thread_priority.h"

namespace orvel {

BackgroundLane::BackgroundLane(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { loop(); });
}

BackgroundLane::~BackgroundLane() {
  {
    std::lock_guard hold(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BackgroundLane::post(std::function<void()> job) {
  {
    std::lock_guard hold(mu_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BackgroundLane::loop() {
  // Refused only where priorities cannot be changed at all; the jobs then
  // run at the process's own priority, which is still correct.
  lower_own_priority(kNiceLowering);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();  // a packaged task: what it throws is kept for the caller
  }
}

BackgroundLane& BackgroundLane::documents() {
  // Never destroyed: request threads may still be calling it while the
  // process exits.
  static BackgroundLane* lane = new BackgroundLane(2);
  return *lane;
}

}  // namespace orvel
