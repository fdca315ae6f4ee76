// SigpipeGuard: blocks SIGPIPE on the calling thread while it lives, so that
// writing to a child process that has gone gives EPIPE instead of ending the
// node. A writer that sees EPIPE calls note_epipe(); the SIGPIPE that write
// raised is then consumed before the old mask returns, unless one was already
// pending before the guard began (that one is left for its owner).
//
//   SigpipeGuard sigpipe;
//   if (::write(fd, data, len) < 0 && errno == EPIPE) sigpipe.note_epipe();
#pragma once

#include <signal.h>

namespace orvel {

class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace orvel
