// ProcessEndWatch: runs a job once a process that is not ours has ended.
//
// A process the node did not start cannot be waited for; its pidfd
// (pidfd_open(2)) can: it becomes readable when the process ends, whoever
// its parent is. The node uses this for git over ssh, whose receive-pack is
// sshd's child: the push it applies is settled against the log once that
// receive-pack has ended.
//
//   std::optional<UniqueFd> git = open_process(pid);   // while it surely runs
//   ... the work the process waits for ...
//   watch.when_ended(std::move(*git), [] { settle(); });
//
// Open the process while it is known to be alive (it is waiting on us), so
// the descriptor names that process and not a later one given the same pid.
// One thread polls every process handed over, plus a wake-up descriptor,
// and runs each job on that thread, in the order the processes end. Jobs
// still waiting when the watch is destroyed are dropped unrun: their owner
// must be able to finish the work at its next start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace orvel {

// A pidfd for `pid` (close-on-exec), or nullopt when there is no such
// process or the kernel has no pidfd_open.
std::optional<UniqueFd> open_process(pid_t pid);

// Whether process `pid` runs git's receive-pack: one of the first words of
// its command line is `receive-pack` ("git receive-pack <dir>") or ends in
// `git-receive-pack`. False when its command line cannot be read.
bool runs_git_receive_pack(pid_t pid);

// Sends SIGKILL to the process behind `process` (pidfd_send_signal, so a
// later process given the same pid is never hit); whether it was sent.
bool end_process(const UniqueFd& process);

class ProcessEndWatch {
 public:
  ProcessEndWatch();
  // Stops and joins the thread; jobs whose process still runs are dropped.
  ~ProcessEndWatch();
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

  // Runs `job` on the watch's thread once the process behind `process` has
  // ended (soon, when it already has).
  void when_ended(UniqueFd process, std::function<void()> job);

  // Jobs handed over and not yet run.
  size_t waiting() const;

 private:
  struct Waiting {
    UniqueFd process;
    std::function<void()> job;
  };
  void run();
  void wake() const;

  // "watch lock": guards added_, stopping_ and waiting_count_.
  mutable std::mutex mutex_;
  std::vector<Waiting> added_;  // handed over, not yet polled by the thread
  size_t waiting_count_ = 0;
  bool stopping_ = false;
  UniqueFd wake_;  // an eventfd the thread polls beside the processes
  std::thread thread_;
};

}  // namespace orvel
