// Tests that open hundreds of connections at once lift their own limit on
// open descriptors to the hard limit first.
#pragma once

#include <sys/resource.h>

namespace orvel::testing {

inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace orvel::testing
