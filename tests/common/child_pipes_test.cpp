// The pieces every child-process runner shares: close-on-exec pipes owned by
// UniqueFd, the SigpipeGuard that turns a write to a gone reader into EPIPE
// without ending the process, and the spawn attributes that keep the guard's
// mask and ignored signals out of the child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/sigpipe_guard.h"
#include "common/spawn_attributes.h"
#include "common/unique_fd.h"

extern char** environ;

namespace orvel {
namespace {

// F_GETFD fails on a closed descriptor. Freed numbers are reused, so the answer about a closed one
// holds only until something else is opened.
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
    // The raw numbers are kept aside so that the closes can still be checked once the owners are
    // empty or gone.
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
  // After release the descriptor belongs to the test: the reset that follows must find nothing to
  // close, and the test closes kept itself.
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
    // The EPIPE is reported while the guard is still in scope; the check after the scope then
    // expects the pending SIGPIPE to be gone.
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
  // With SIGPIPE blocked in this thread, the signal becomes pending and does not end the process.
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  ASSERT_TRUE(sigpipe_pending());
  {
    SigpipeGuard guard;
    // An EPIPE is reported here too, yet the signal was pending before the guard existed, so it
    // must outlive the guard.
    guard.note_epipe();
  }
  EXPECT_TRUE(sigpipe_pending());
  struct timespec zero {};
  // The zero timeout takes the pending signal without waiting. This must come before the old mask
  // is restored, since unblocking a pending SIGPIPE would end the process under the default
  // action.
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The SigBlk and SigIgn masks (hex) of a `cat /proc/self/status` started with
// the attributes.
std::pair<std::string, std::string> child_signal_masks(const SpawnAttributes& attributes) {
  Result<PipeEnds, IoError> out = make_pipe();
  if (!out) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made on descriptor 1 is not close-on-exec, while both pipe ends are, so the child
  // holds the pipe only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  char cat[] = "cat";
  char status[] = "/proc/self/status";
  char* argv[] = {cat, status, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "cat", &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  // The parent's write end has to be closed before the read loop, or read would wait for an end of
  // file that never comes.
  out->write_end.reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out->read_end.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  auto field = [&](const std::string& name) {
    const size_t at = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string();
    // The 3 skips the newline, colon and tab around the name: for SigBlk the value begins 6 + 3 =
    // 9 bytes after the match.
    const size_t begin = at + name.size() + 3;
    return text.substr(begin, text.find('\n', begin) - begin);
  };
  return {field("SigBlk"), field("SigIgn")};
}

TEST(SpawnAttributes, TheChildStartsWithNothingBlockedAndSigpipeAtItsDefault) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, where a handler would be reset, so SIG_IGN is the
  // state that could reach the child.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  // The masks in /proc hold signal n at bit n - 1.
  const uint64_t sigpipe_bit = uint64_t{1} << (SIGPIPE - 1);
  {
    SigpipeGuard guard;  // the spawning thread has SIGPIPE blocked and ignored
    for (bool all : {false, true}) {
      auto [blocked, ignored] = all ? child_signal_masks(SpawnAttributes(SpawnAttributes::AllSignals{}))
                                    : child_signal_masks(SpawnAttributes({SIGPIPE}));
      // A failed spawn gives empty strings, and std::stoull would throw on them, so the test stops
      // here first.
      ASSERT_FALSE(blocked.empty()) << all;
      EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << all;
      EXPECT_EQ(std::stoull(ignored, nullptr, 16) & sigpipe_bit, 0u) << all;
    }
  }
  sigaction(SIGPIPE, &old_action, nullptr);
}

}  // namespace
}  // namespace orvel
