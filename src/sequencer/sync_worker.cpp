/*
 * Runs one sync job at a time on a thread begun on demand and passes its outcome back under a
 * mutex. start stores the job and wakes loop, which runs it unlocked, stores the outcome and
 * raises the finished flag; finish takes the outcome and clears busy_. Each start needs its finish
 * before the next one.
 */
#include "sequencer/sync_worker.h"

#include <exception>
#include <system_error>
#include <utility>

namespace orvel {

namespace {

// A wait that throws has not made anything durable.
Status<OpLogError> run_guarded(const DetachedSync& job) {
  try {
    return job.run();
  } catch (const std::exception& e) {
    return Err(OpLogError::from_io(IoError::custom(IoError::Kind::Other, e.what())));
  } catch (...) {
    return Err(OpLogError::from_io(IoError::custom(IoError::Kind::Other, "the sync failed")));
  }
}

}  // namespace

SyncWorker::~SyncWorker() { stop(); }

void SyncWorker::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
  std::lock_guard lock(mu_);
  // Reset so that a thread begun by a later start does not exit at once.
  closing_ = false;
}

void SyncWorker::start(DetachedSync job) {
  busy_ = true;
  finished_.store(false, std::memory_order_relaxed);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to spare: wait here, as a sync in place would.
      Status<OpLogError> got = run_guarded(job);
      std::lock_guard lock(mu_);
      outcome_.emplace(std::move(got));
      finished_.store(true, std::memory_order_release);
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    job_.emplace(std::move(job));
  }
  wake_.notify_one();
}

Status<OpLogError> SyncWorker::finish() {
  std::unique_lock lock(mu_);
  ran_.wait(lock, [&] { return outcome_.has_value(); });
  Status<OpLogError> got = std::move(*outcome_);
  outcome_.reset();
  busy_ = false;
  return got;
}

void SyncWorker::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return job_.has_value() || closing_; });
    // Looked at before closing_, so a job handed over before stop still runs.
    if (job_) {
      DetachedSync job = std::move(*job_);
      job_.reset();
      lock.unlock();
      Status<OpLogError> got = run_guarded(job);
      lock.lock();
      outcome_.emplace(std::move(got));
      // Set after the outcome is in; the release pairs with the acquire in done.
      finished_.store(true, std::memory_order_release);
      ran_.notify_one();
      if (on_done_) {
        // Unlocked, so finish and start need not wait for the callback.
        lock.unlock();
        on_done_();
        lock.lock();
      }
      continue;
    }
    if (closing_) return;
  }
}

}  // namespace orvel
