/*
 * Raises the calling thread's nice value, addressing the thread by its kernel id.
 */
#include "common/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvel {

bool lower_own_priority(int by) {
  const id_t self = static_cast<id_t>(::gettid());
  // getpriority can legitimately return -1, so only errno tells a failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, self, std::min(now + by, 19)) == 0;
}

}  // namespace orvel
