#include "common/work_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "common/usable_cores.h"

namespace orvel {

struct WorkPool::Job {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  std::atomic<size_t> next{0};
  // "job lock": guards helpers; the caller waits on `idle` for it to reach 0.
  std::mutex mu;
  std::condition_variable idle;
  size_t helpers = 0;  // pool threads inside drain()

  // Takes chunks until none is left.
  void drain() {
    while (true) {
      const size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
      if (start >= n) return;
      const size_t end = std::min(n, start + chunk);
      for (size_t i = start; i < end; ++i) (*fn)(i);
    }
  }
  bool exhausted() const { return next.load(std::memory_order_relaxed) >= n; }
};

WorkPool::WorkPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: the callers do more themselves
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkPool& WorkPool::shared() {
  static WorkPool pool([] {
    const unsigned cores = usable_cores();
    return cores <= 1 ? size_t{0} : std::min<size_t>(7, cores - 1);
  }());
  return pool;
}

void WorkPool::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job* job = jobs_.front();
    if (job->exhausted()) {
      jobs_.pop_front();
      continue;
    }
    {
      std::lock_guard hold(job->mu);
      ++job->helpers;
    }
    lock.unlock();
    job->drain();
    {
      std::lock_guard hold(job->mu);
      if (--job->helpers == 0) job->idle.notify_one();
    }
    lock.lock();
  }
}

void WorkPool::run(size_t n, size_t chunk, const std::function<void(size_t)>& fn) {
  if (chunk == 0) chunk = 1;
  if (threads_.empty() || n <= chunk) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.chunk = chunk;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(&job);
  }
  const size_t wanted = std::min(threads_.size(), (n + chunk - 1) / chunk - 1);
  for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
  job.drain();
  {
    // No thread may pick the job up once it is off the queue; those that did
    // are waited for below.
    std::lock_guard lock(mu_);
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
  std::unique_lock hold(job.mu);
  job.idle.wait(hold, [&] { return job.helpers == 0; });
}

}  // namespace orvel
