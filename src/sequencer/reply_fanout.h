// ReplyFanout: sends one batch's replies from several threads at once.
//
// Waking a blocked submitter costs a system call and a reschedule, several
// microseconds on a virtual machine; answered one by one, a full batch of 256
// takes longer than deciding and syncing it. The caller (the ReplyLane's
// thread) spreads the sends over a few helper threads and takes part itself,
// and `run` returns only when every send of the batch is done: every answer
// of a batch is out before any answer of the next batch is sent, as with sends
// made in a loop. Only as many
// helpers as the batch needs are woken, one for each kMinParallel sends beyond
// the caller's own share, each through a wake-up of its own: a helper woken
// for nothing costs about as much as a send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

class ReplyFanout {
 public:
  // Batches smaller than this are answered by the calling thread alone.
  static constexpr size_t kMinParallel = 32;

  // `helpers` threads besides the caller; 0 sends everything on the caller.
  explicit ReplyFanout(size_t helpers);
  ReplyFanout(const ReplyFanout&) = delete;
  ReplyFanout& operator=(const ReplyFanout&) = delete;
  ~ReplyFanout();

  // Runs send(i) once for every i in [0, n); returns when all have run.
  // `send` must not throw.
  void run(size_t n, const std::function<void(size_t)>& send);

  // A helper count for this process: none on one or two usable cores
  // (usable_cores.h), else one per core beside the caller's, up to seven.
  static size_t default_helpers();

 private:
  void helper_loop(size_t index);
  void drain();

  // "fanout lock": guards generation_, every slot's `assigned`, busy_ and
  // stopping_.
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  struct Slot {
    std::condition_variable work;  // waited on by this helper alone
    uint64_t assigned = 0;         // the last generation this helper was given
  };
  std::vector<std::unique_ptr<Slot>> slots_;  // one per helper
  size_t busy_ = 0;  // helpers given the current generation and not yet done
  bool stopping_ = false;

  // The current job; written by run() before the generation is published.
  const std::function<void(size_t)>* send_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};

  std::vector<std::thread> helpers_;
};

}  // namespace orvel
