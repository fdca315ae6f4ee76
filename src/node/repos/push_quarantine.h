// Quarantines of pushes that ended without git removing them.
//
// While receive-pack takes a push it keeps the pushed objects in a
// quarantine directory inside the repository's objects directory
// ("objects/tmp_objdir-incoming-XXXXXX"; git before 2.35 named it
// "objects/incoming-XXXXXX") and moves them into the repository only once
// every ref update is accepted; on a refusal it removes the directory. A
// receive-pack that is killed (its client cut off and the gateway ending its
// git, the node's end, SIGKILL over ssh) leaves the directory behind, with
// whatever part of the pack had arrived.
//
// Who may own a quarantine: the receive-pack that made it, and the
// processes it handed the directory to (the unpacker, the pre-receive hook:
// GIT_QUARANTINE_PATH or GIT_OBJECT_DIRECTORY in their environment). A
// process that starts after the directory exists never owns it. So when a
// sweep finds a quarantine, its owner, if it has one, is among the
// receive-packs running in the repository at that moment and the processes
// naming the directory in their environment; once every one of those has
// ended, the directory is abandoned for certain. A sweep never guesses from
// times, and never touches the quarantine of a push still running.
//
// When sweeps run: at every start, for every repository adopted
// (remove_abandoned_quarantines); after every push through the git gateway
// has ended, whatever ended it, for its repository; after every push over
// ssh that reached the node's hook has ended, for every repository; and
// every kQuarantineSweepEvery for every repository, which finds what the
// pushes over ssh cut off before their hook left (their receive-pack is
// sshd's child, not the node's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process_end_watch.h"

namespace orvel {

// How often every repository is swept.
inline constexpr std::chrono::milliseconds kQuarantineSweepEvery{10 * 60 * 1000};

// Removes the quarantines of the repository at `repo_path` that no process
// may own now, and leaves those that one may; gives the paths removed,
// relative to the repository ("objects/incoming-ab12cd"). A directory that
// cannot be removed is left, silently: a later sweep tries again.
std::vector<std::string> remove_abandoned_quarantines(const std::string& repo_path);

// Sweeps repositories on a thread of its own: those asked for, and every
// repository under the root every `every`. A quarantine that a process may
// still own is removed once every such process has ended (found by pidfd,
// process_end_watch.h), if it is still there then. A repository waits for
// at most one such set of processes at a time; it is swept again after it.
class QuarantineSweeper {
 public:
  // `root` is the repository root; requests name repositories under it.
  explicit QuarantineSweeper(std::string root, std::chrono::milliseconds every = kQuarantineSweepEvery);
  // Ends the thread; removals still waiting for processes are dropped (the
  // next start's sweep finds their directories).
  ~QuarantineSweeper();
  QuarantineSweeper(const QuarantineSweeper&) = delete;
  QuarantineSweeper& operator=(const QuarantineSweeper&) = delete;

  // Sweeps the repository `repo_path` ("team/site.git") soon. Never blocks.
  void sweep(const std::string& repo_path);
  // Sweeps every repository soon, as a round does. Never blocks.
  void sweep_all();

  // Repositories whose removal waits for processes to end (a gauge).
  size_t waiting() const;

 private:
  void run();
  void sweep_now(const std::string& repo_path);

  const std::string root_;
  const std::chrono::milliseconds every_;
  // "sweeper lock": guards asked_, round_asked_, waiting_ and stopping_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::string> asked_;    // repositories asked for, not swept yet
  bool round_asked_ = false;       // a round over every repository asked for
  std::set<std::string> waiting_;  // repositories whose removal waits for owners to end
  bool stopping_ = false;
  ProcessEndWatch owners_;  // destroyed before the state its jobs touch
  std::thread thread_;
};

}  // namespace orvel
