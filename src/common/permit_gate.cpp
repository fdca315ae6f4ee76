#include "common/permit_gate.h"

#include <system_error>
#include <utility>

namespace orvel {

PermitGate::PermitGate(size_t permits) : permits_(permits == 0 ? 1 : permits), free_(permits_) {}

PermitGate::~PermitGate() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void PermitGate::acquire() {
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    ++waiting_;
    freed_.wait(lock, [&] { return free_ > 0; });
    --waiting_;
  }
  --free_;
}

bool PermitGate::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    ++waiting_;
    const bool freed = freed_.wait_until(lock, deadline, [&] { return free_ > 0; });
    --waiting_;
    if (!freed) return false;  // still none free: no wake-up was lost here
  }
  --free_;
  return true;
}

void PermitGate::release() {
  bool wake_worker = false;
  bool wake_waiter = false;
  {
    std::lock_guard lock(mu_);
    ++free_;
    // A queued job has waited longest: its thread takes the permit.
    wake_worker = !queued_.empty() && idle_workers_ > 0;
    wake_waiter = !wake_worker && waiting_ > 0;
  }
  if (wake_worker) work_.notify_one();
  if (wake_waiter) freed_.notify_one();
}

size_t PermitGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::function<void()> PermitGate::take_queued() {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return nullptr;
  std::function<void()> job = std::move(queued_.front());
  queued_.pop_front();
  return job;
}

void PermitGate::run(std::function<void()> job, const std::function<bool()>& help_while) {
  {
    std::unique_lock lock(mu_);
    if (free_ == 0 || !queued_.empty()) {
      // Every gate thread busy or asleep for want of a permit is one that
      // will take the job; start another while there are fewer than permits.
      if (workers_.size() < permits_ && idle_workers_ == 0) {
        try {
          workers_.emplace_back([this] { worker_loop(); });
        } catch (const std::system_error&) {
        }
      }
      if (!workers_.empty()) {
        queued_.push_back(std::move(job));
        const bool wake = free_ > 0 && idle_workers_ > 0;
        lock.unlock();
        if (wake) work_.notify_one();
        return;
      }
      // No thread of the gate's: wait for a permit like acquire.
      ++waiting_;
      freed_.wait(lock, [&] { return free_ > 0; });
      --waiting_;
    }
    --free_;
  }
  struct Given {
    PermitGate& gate;
    ~Given() { gate.release(); }
  } given{*this};
  job();
  if (!help_while) return;
  while (help_while()) {
    std::function<void()> other = take_queued();
    if (!other) return;
    try {
      other();
    } catch (...) {
      // Another caller's job: dropped, as on a gate thread.
    }
  }
}

void PermitGate::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_workers_;
    work_.wait(lock, [&] { return (!queued_.empty() && free_ > 0) || (stopping_ && queued_.empty()); });
    --idle_workers_;
    if (queued_.empty()) return;  // stopping, and every job has run
    --free_;
    // The permit is kept from job to job while any is queued.
    while (!queued_.empty()) {
      std::function<void()> job = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Documented: a job on a gate thread answers without throwing.
      }
      job = nullptr;
      lock.lock();
    }
    ++free_;
    if (waiting_ > 0) freed_.notify_one();
  }
}

}  // namespace orvel
