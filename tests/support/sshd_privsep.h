// sshd run as root (even `sshd -T`) refuses to start without its
// privilege-separation directory, which a freshly booted machine lacks until
// the service first runs: /run is a tmpfs. Tests that run sshd make it first.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace orvel::testing {

inline void ensure_sshd_privilege_separation_dir() {
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // EEXIST is fine
}

}  // namespace orvel::testing
