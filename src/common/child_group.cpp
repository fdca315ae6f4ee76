#include "common/child_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace orvel {
namespace {

std::atomic<pid_t> group_id{0};

// In the forked guardian: only async-signal-safe calls.
[[noreturn]] void guard(int read_end) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // A terminal's or a supervisor's signal to the node's group must not end
    // the guardian before the node: only the pipe's end does.
    sa.sa_handler = (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT || sig == SIGPIPE)
                        ? SIG_IGN
                        : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // The guardian holds nothing of the node's: not its standard streams (a
  // reader of the node's stderr sees its end when the node ends), not a
  // socket or a lock.
  if (read_end != 0 && ::dup2(read_end, 0) < 0) ::kill(0, SIGKILL);
  if (::syscall(SYS_close_range, 1u, ~0u, 0u) != 0) {
    for (int fd = 1; fd < 4096; ++fd) ::close(fd);
  }
  char byte;
  for (;;) {
    ssize_t n = ::read(0, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

Status<std::string> start_child_group() {
  if (group_id.load() > 0) return Ok{};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Err(std::string("child group: pipe: ") + std::strerror(errno));
  // Signals stay blocked across the fork so that no handler of the node runs
  // in the guardian.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[1]);
    guard(ends[0]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(ends[0]);
  if (pid < 0) {
    ::close(ends[1]);
    return Err(std::string("child group: fork: ") + std::strerror(fork_error));
  }
  // Also from this side, so that no child is spawned into a group that does
  // not exist yet. The write end stays open, unwritten, for the node's life.
  ::setpgid(pid, pid);
  group_id.store(pid);
  return Ok{};
}

pid_t child_group_id() { return group_id.load(); }

}  // namespace orvel
