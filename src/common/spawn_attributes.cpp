#include "common/spawn_attributes.h"

#include <signal.h>

#include "common/child_group.h"

namespace orvel {

SpawnAttributes::SpawnAttributes(std::initializer_list<int> to_default) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : to_default) sigaddset(&defaults, sig);
  set(defaults);
}

SpawnAttributes::SpawnAttributes(AllSignals) {
  sigset_t all;
  sigfillset(&all);
  set(all);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

void SpawnAttributes::set(const sigset_t& to_default) {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &to_default);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A group whose guardian is gone (killed by hand) cannot be joined; the
  // child then starts in the node's own group rather than not at all.
  if (pid_t group = child_group_id(); group > 0 && ::kill(-group, 0) == 0) {
    posix_spawnattr_setpgroup(&attr_, group);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

}  // namespace orvel
