/*
 * Samples the pending signals before blocking SIGPIPE, so the destructor can tell its own signal
 * from an earlier one.
 */
#include "common/sigpipe_guard.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace orvel {

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (raised_ && !was_pending_) {
    struct timespec zero {};
    // The zero timeout makes this a poll: with nothing pending it fails with EAGAIN.
    while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace orvel
