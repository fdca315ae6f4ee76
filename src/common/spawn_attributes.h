// SpawnAttributes: the posix_spawn attributes every child of the node starts
// under. Whatever the spawning thread has blocked (a SigpipeGuard, the server's
// own masks) or ignored, the child starts with no signal blocked and the
// chosen signals at their default action, so that a git, curl or job that
// writes to a closed pipe ends as it would from a shell. Once the node's child
// group runs (child_group.h), every child starts in that group, so that it
// dies with the node.
//
//   SpawnAttributes attributes({SIGPIPE});
//   posix_spawnp(&pid, program, &actions, attributes.get(), argv, envp);
#pragma once

#include <spawn.h>

#include <initializer_list>

namespace orvel {

class SpawnAttributes {
 public:
  // Every signal back at its default action.
  struct AllSignals {};

  explicit SpawnAttributes(std::initializer_list<int> to_default);
  explicit SpawnAttributes(AllSignals);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  void set(const sigset_t& to_default);

  posix_spawnattr_t attr_;
};

}  // namespace orvel
