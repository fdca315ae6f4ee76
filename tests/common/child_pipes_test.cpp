// The pieces every child-process runner shares: close-on-exec pipes owned by
// UniqueFd, and the SigpipeGuard that turns a write to a gone reader into
// EPIPE without ending the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/sigpipe_guard.h"
#include "common/unique_fd.h"

namespace orvel {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(UniqueFd, PipeEndsAreCloseOnExecAndClosedWithTheirOwner) {
  int read_fd = -1;
  int write_fd = -1;
  {
    Result<PipeEnds, IoError> pipe = make_pipe();
    ASSERT_TRUE(pipe);
    read_fd = pipe->read_end.get();
    write_fd = pipe->write_end.get();
    EXPECT_EQ(::fcntl(read_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(write_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    UniqueFd moved = std::move(pipe->write_end);
    EXPECT_FALSE(pipe->write_end);
    EXPECT_EQ(moved.get(), write_fd);
    EXPECT_TRUE(is_open(write_fd));
    moved.reset();
    EXPECT_FALSE(is_open(write_fd));
    EXPECT_TRUE(is_open(read_fd));
  }
  EXPECT_FALSE(is_open(read_fd));

  Result<PipeEnds, IoError> again = make_pipe();
  ASSERT_TRUE(again);
  const int kept = again->read_end.release();
  again->read_end.reset();
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(SigpipeGuard, AWriteToAGoneReaderIsEpipeAndTheSignalIsConsumed) {
  Result<PipeEnds, IoError> pipe = make_pipe();
  ASSERT_TRUE(pipe);
  pipe->read_end.reset();
  {
    SigpipeGuard guard;
    errno = 0;
    EXPECT_EQ(::write(pipe->write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    guard.note_epipe();
  }
  // Unblocked again with nothing pending: the process is still here.
  EXPECT_FALSE(sigpipe_pending());
}

TEST(SigpipeGuard, ASigpipePendingBeforeTheGuardIsLeftForItsOwner) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(sigpipe_pending());
  {
    SigpipeGuard guard;
    guard.note_epipe();
  }
  EXPECT_TRUE(sigpipe_pending());
  struct timespec zero {};
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace orvel
