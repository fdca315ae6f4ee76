// WorkPool: a few threads that lend a hand with work a caller splits up.
//
//   WorkPool::shared().run(n, 16, [&](size_t i) { prepare(items[i]); });
//
// run() hands out [0, n) in chunks; the caller takes chunks itself and idle
// pool threads take the rest, and it returns once every index has run. Many
// callers may run at once: each one always works through its own job, so a
// busy pool only means the caller does more of it, never that it waits for a
// thread. Jobs are taken up oldest first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

class WorkPool {
 public:
  // `threads` helpers beside the callers; 0 runs everything on the caller.
  explicit WorkPool(size_t threads);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Runs fn(i) once for every i in [0, n), `chunk` indices at a time (0 is
  // taken as 1); returns when all have run. `fn` must not throw.
  void run(size_t n, size_t chunk, const std::function<void(size_t)>& fn);

  size_t threads() const { return threads_.size(); }

  // One per usable core (usable_cores.h) beside the caller's, up to seven;
  // none on one core. Started
  // on first use and kept for the life of the process.
  static WorkPool& shared();

 private:
  struct Job;
  void loop();

  // "work pool lock": guards jobs_ and stopping_; each job's own counters are
  // atomics or guarded by the job's lock.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvel
