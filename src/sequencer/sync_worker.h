// SyncWorker: the thread that waits for the disk on the sequencer's behalf.
//
// The sequencer starts a batch's sync (the store writes the batch out) and
// hands the wait to this thread, then decides the next batch while the disk
// works; before it starts the next sync it takes this one's outcome back.
// One job at a time:
//
//   worker.start(std::move(detached));   // idle -> busy
//   if (worker.done()) ...               // never waits
//   Status<OpLogError> got = worker.finish();   // waits; busy -> idle
//
// The thread is started on the first job and joined by the destructor, which
// first waits for a job still running: the job may use a descriptor that its
// store closes when it is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.h"
#include "oplog/op_log_store.h"

namespace orvel {

class SyncWorker {
 public:
  SyncWorker() = default;
  // `on_done` runs on the worker's thread each time a job's outcome is in
  // (the sequencer uses it to end its wait for requests); it must not throw.
  explicit SyncWorker(std::function<void()> on_done) : on_done_(std::move(on_done)) {}
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;
  ~SyncWorker();

  // Waits for a job still running, then ends the thread; a later start
  // starts a new one.
  void stop();

  // True between start and finish.
  bool busy() const { return busy_; }
  // Hands the wait over; requires !busy(). When no thread can be started the
  // wait runs here, before start returns.
  void start(DetachedSync job);
  // True once the job handed over has run (finish will not wait).
  bool done() const { return finished_.load(std::memory_order_acquire); }
  // Waits for the job and returns its outcome; requires busy().
  Status<OpLogError> finish();

 private:
  void loop();

  // "sync worker lock": guards job_, outcome_ and closing_; a leaf lock.
  std::mutex mu_;
  std::condition_variable wake_;  // a job arrived, or closing
  std::condition_variable ran_;   // the job's outcome is in
  std::optional<DetachedSync> job_;
  std::optional<Status<OpLogError>> outcome_;
  bool closing_ = false;
  std::atomic<bool> finished_{false};
  bool busy_ = false;  // the sequencer thread's own record
  const std::function<void()> on_done_;
  std::thread thread_;
};

}  // namespace orvel
