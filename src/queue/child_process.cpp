#include "queue/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <thread>

#include "common/process_tree.h"
#include "common/spawn_attributes.h"
#include "common/unique_fd.h"

extern char** environ;

namespace orvel {

namespace {

// A close-on-exec descriptor numbered 3 or above, so that the child's
// renumbering of 0, 1 and 2 cannot clobber it.
Result<UniqueFd, IoError> above_stdio(int fd) {
  if (fd < 0) return Err(IoError::from_errno(errno));
  if (fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) return Err(IoError::from_errno(saved));
  return UniqueFd(moved);
}

// A pipe with both ends numbered 3 or above.
Result<PipeEnds, IoError> make_pipe_above_stdio() {
  Result<PipeEnds, IoError> pipe = make_pipe();
  if (!pipe) return Err(std::move(pipe.error()));
  Result<UniqueFd, IoError> r = above_stdio(pipe->read_end.release());
  if (!r) return Err(std::move(r.error()));
  Result<UniqueFd, IoError> w = above_stdio(pipe->write_end.release());
  if (!w) return Err(std::move(w.error()));
  return PipeEnds{std::move(*r), std::move(*w)};
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// execve reads C strings: a NUL inside an argument or an entry would cut it short.
bool holds_nul(const std::vector<std::string>& v) {
  for (const std::string& s : v)
    if (s.find('\0') != std::string::npos) return true;
  return false;
}

IoError nul_byte_error() { return IoError::custom(IoError::Kind::InvalidInput, "nul byte found in provided data"); }

pid_t waitpid_retry(pid_t pid, int* status, int flags) {
  pid_t r;
  do r = ::waitpid(pid, status, flags);
  while (r < 0 && errno == EINTR);
  return r;
}

// Reads both pipes to their ends.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}


// What the forked child reports when it cannot exec: the step that failed
// and its errno.
enum class StartStep : int { Exec = 0, EnterDirectory = 1 };
struct StartFailure {
  StartStep step = StartStep::Exec;
  int error = 0;
};

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void report_and_exit(int report_fd, int error, StartStep step = StartStep::Exec) {
  const StartFailure failure{step, error};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void exec_job_child(int devnull, int report, const std::vector<char*>& candidates, char* const* argv,
                                 char* const* envp, const char* cwd, const JobIdentity* identity) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  ::setpgid(0, 0);
  if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) report_and_exit(report, errno);
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) report_and_exit(report, errno);
    report = 3;
  }
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    struct rlimit lim;
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = 4; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  if (identity) {
    if (::setgroups(0, nullptr) != 0) report_and_exit(report, errno);
    if (::setgid(identity->gid) != 0) report_and_exit(report, errno);
    if (::setuid(identity->uid) != 0) report_and_exit(report, errno);
  }
  // After the identity change, which clears it: the job dies with its
  // supervisor, should that be killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (cwd && ::chdir(cwd) != 0) report_and_exit(report, errno, StartStep::EnterDirectory);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The search of execvp: a candidate that is missing is skipped; a denied
  // one is remembered; any other failure ends the search.
  int error = ENOENT;
  bool denied = false;
  for (char* path : candidates) {
    if (!path) break;
    ::execve(path, argv, envp);
    if (errno == EACCES) denied = true;
    else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      denied = false;
      break;
    }
  }
  report_and_exit(report, denied ? EACCES : error);
}

}  // namespace

EnvList process_environment() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// A child started in `working_directory` with standard input from /dev/null
// and its standard output and error on pipes whose read ends are returned.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

Result<PipedChild, IoError> spawn_piped(const std::vector<std::string>& argv, const EnvList& env,
                                        const std::string& working_directory) {
  if (argv.empty()) return Err(IoError::custom(IoError::Kind::InvalidInput, "no program"));
  if (holds_nul(argv) || holds_nul(env) || working_directory.find('\0') != std::string::npos) return Err(nul_byte_error());
  Result<PipeEnds, IoError> out = make_pipe_above_stdio();
  if (!out) return Err(out.error());
  Result<PipeEnds, IoError> err = make_pipe_above_stdio();
  if (!err) return Err(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes{SpawnAttributes::AllSignals{}};

  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(IoError::from_errno(rc));
  out->write_end.reset();
  err->write_end.reset();
  return PipedChild{pid, std::move(out->read_end), std::move(err->read_end)};
}

}  // namespace

bool CapturedRun::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<CapturedRun, IoError> run_captured(const std::vector<std::string>& argv, const EnvList& env,
                                          const std::string& working_directory) {
  Result<PipedChild, IoError> child = spawn_piped(argv, env, working_directory);
  if (!child) return Err(child.error());
  const pid_t pid = child->pid;

  CapturedRun run;
  drain(child->out.get(), child->err.get(), run.out, run.err);
  if (waitpid_retry(pid, &run.wait_status, 0) < 0) return Err(IoError::from_errno(errno));
  return run;
}

bool BoundedRun::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<BoundedRun, IoError> run_bounded(const std::vector<std::string>& argv, const EnvList& env,
                                        const std::string& working_directory, std::chrono::milliseconds limit,
                                        const OutputSink& sink, size_t err_cap) {
  Result<PipedChild, IoError> child = spawn_piped(argv, env, working_directory);
  if (!child) return Err(child.error());
  const pid_t pid = child->pid;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  BoundedRun run;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  int open = 2;
  std::string buf(65536, '\0');
  bool killed = false;
  while (open > 0 && !killed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && !killed; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        std::string_view piece(buf.data(), static_cast<size_t>(n));
        if (i == 0) {
          if (sink && !sink(piece)) {
            run.stopped = true;
            killed = true;
          }
        } else if (run.err.size() < err_cap) {
          run.err.append(piece.substr(0, err_cap - run.err.size()));
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Both pipes closed: the child is ending, or has handed them on and goes
  // on; the limit holds for its end too.
  while (!run.timed_out && !run.stopped) {
    pid_t r = waitpid_retry(pid, &run.wait_status, WNOHANG);
    if (r < 0) return Err(IoError::from_errno(errno));
    if (r == pid) return run;
    if (std::chrono::steady_clock::now() >= deadline) run.timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill_process_tree(pid);
  if (waitpid_retry(pid, &run.wait_status, 0) < 0) return Err(IoError::from_errno(errno));
  return run;
}

// ---- Job processes -----------------------------------------------------------

namespace {

// What a job's supervisor reports to the node, in this order: Started (or
// StartFailed), then Ended.
struct SupervisorReport {
  enum Kind : int32_t { Started = 0, StartFailed = 1, Ended = 2 };
  int32_t kind = Started;
  int32_t value = 0;  // Started: the job's pid; StartFailed: the step; Ended: the wait status
  int32_t error = 0;  // StartFailed: the errno
};

// In the supervisor: only async-signal-safe calls.
void send_report(int fd, SupervisorReport report) {
  ssize_t n;
  do n = ::write(fd, &report, sizeof report);
  while (n < 0 && errno == EINTR);
}

// Kills every child the supervisor has, reaps them, and again, until it has
// none: what a killed process started is orphaned to the supervisor (its
// subreaper) and met in a later turn.
void end_every_child() {
  for (;;) {
    int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      long pid = 0;
      bool in_number = false;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] >= '0' && buf[i] <= '9') {
            pid = pid * 10 + (buf[i] - '0');
            in_number = true;
          } else if (in_number) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
            in_number = false;
          }
        }
      }
      if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::close(fd);
    }
    int status;
    pid_t r = ::waitpid(-1, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;  // no child left
  }
}

// The supervisor's life, in the forked child of the node: only
// async-signal-safe calls from here on.
[[noreturn]] void supervise_job(int devnull, int life, int reports, const std::vector<char*>& candidates,
                                char* const* argv, char* const* envp, const char* cwd, const JobIdentity* identity) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    // A report written after the node has gone must not end the supervisor
    // before its clean-up; nor may a signal to the node's group.
    sa.sa_handler = (sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) ? SIG_IGN
                                                                                                           : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Descriptors: 0-2 the null device, 3 the node's pipe, 4 the reports; none
  // of the node's others (its sockets, its log, its lock).
  const int life_high = ::fcntl(life, F_DUPFD, 10);
  const int reports_high = ::fcntl(reports, F_DUPFD, 10);
  if (life_high < 0 || reports_high < 0 || ::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 ||
      ::dup2(devnull, 2) < 0 || ::dup2(life_high, 3) < 0 || ::dup2(reports_high, 4) < 0)
    ::_exit(127);
  life = 3;
  reports = 4;
  if (::syscall(SYS_close_range, 5u, ~0u, 0u) != 0) {
    struct rlimit lim;
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = 5; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int start[2];
  if (::pipe2(start, O_CLOEXEC) != 0) {
    send_report(reports, {SupervisorReport::StartFailed, static_cast<int32_t>(StartStep::Exec), errno});
    ::_exit(0);
  }
  const pid_t job = ::fork();
  if (job == 0) {
    ::close(start[0]);
    exec_job_child(0, start[1], candidates, argv, envp, cwd, identity);
  }
  const int fork_error = errno;
  ::close(start[1]);
  if (job < 0) {
    send_report(reports, {SupervisorReport::StartFailed, static_cast<int32_t>(StartStep::Exec), fork_error});
    ::_exit(0);
  }
  ::setpgid(job, job);  // also from this side, so a kill of the group cannot come too early
  StartFailure failure;
  ssize_t n;
  do n = ::read(start[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(start[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    send_report(reports, {SupervisorReport::StartFailed, static_cast<int32_t>(failure.step), failure.error});
    ::_exit(0);
  }
  send_report(reports, {SupervisorReport::Started, job, 0});

  // Until the job ends, or the node asks for its end or is gone (either
  // closes the pipe).
  const int job_fd = static_cast<int>(::syscall(SYS_pidfd_open, job, 0));
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(job), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == job) break;
    pollfd fds[2] = {{life, POLLIN, 0}, {job_fd, POLLIN, 0}};
    int r = ::poll(fds, job_fd >= 0 ? 2 : 1, job_fd >= 0 ? -1 : 10);
    if (r > 0 && fds[0].revents != 0) break;
  }
  // The job is not reaped yet, so its pid and group id are still its own.
  ::kill(-job, SIGKILL);
  ::kill(job, SIGKILL);
  int status = 0;
  while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  end_every_child();
  send_report(reports, {SupervisorReport::Ended, status, 0});
  ::_exit(0);
}

Result<SupervisorReport, IoError> read_report(int fd) {
  SupervisorReport report;
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::from_errno(errno));
    if (n == 0) return Err(IoError::custom(IoError::Kind::UnexpectedEof, "the job's supervisor ended without a report"));
    got += static_cast<size_t>(n);
  }
  return report;
}

}  // namespace

JobProcess::JobProcess(JobProcess&& other) noexcept
    : supervisor_(other.supervisor_),
      job_(other.job_),
      life_(std::move(other.life_)),
      reports_(std::move(other.reports_)) {
  other.supervisor_ = -1;
}

JobProcess::~JobProcess() {
  if (supervisor_ > 0) kill_and_reap();
}

Result<int, IoError> JobProcess::take_end() {
  Result<SupervisorReport, IoError> report = read_report(reports_.get());
  int status;
  waitpid_retry(supervisor_, &status, 0);
  supervisor_ = -1;
  life_.reset();
  reports_.reset();
  if (!report) return Err(std::move(report.error()));
  return report->value;
}

void JobProcess::kill_and_reap() {
  if (supervisor_ <= 0) return;
  life_.reset();  // the supervisor ends the job and everything it started
  (void)take_end();
}

Result<std::optional<int>, IoError> JobProcess::wait_for(std::chrono::milliseconds timeout) {
  if (supervisor_ <= 0) return Err(IoError::from_errno(ECHILD));
  pollfd p{reports_.get(), POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout.count(), 60'000))));
  while (r < 0 && errno == EINTR);
  if (r < 0) return Err(IoError::from_errno(errno));
  if (r == 0) return std::optional<int>{};
  Result<int, IoError> end = take_end();
  if (!end) return Err(std::move(end.error()));
  return std::optional<int>{*end};
}

Result<JobProcess, IoError> spawn_job_process(const JobProcessSpec& spec) {
  if (spec.program.find('\0') != std::string::npos || holds_nul(spec.args) || holds_nul(spec.env) ||
      (spec.working_directory && spec.working_directory->find('\0') != std::string::npos))
    return Err(nul_byte_error());
  // Everything the supervisor and the job need is built before the fork.
  std::vector<std::string> candidates;
  if (spec.program.find('/') != std::string::npos) {
    candidates.push_back(spec.program);
  } else {
    std::string_view path = "/bin:/usr/bin";
    for (const std::string& e : spec.env)
      if (e.rfind("PATH=", 0) == 0) path = std::string_view(e).substr(5);
    while (true) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      candidates.push_back(dir.empty() ? spec.program : std::string(dir) + "/" + spec.program);
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  std::vector<std::string> argv_strings;
  argv_strings.push_back(spec.program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(spec.env);
  std::vector<char*> paths = c_strings(candidates);
  const char* cwd = spec.working_directory ? spec.working_directory->c_str() : nullptr;
  const JobIdentity* identity = spec.identity ? &*spec.identity : nullptr;

  Result<UniqueFd, IoError> devnull = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return Err(devnull.error());
  Result<PipeEnds, IoError> life = make_pipe_above_stdio();
  if (!life) return Err(life.error());
  Result<PipeEnds, IoError> reports = make_pipe_above_stdio();
  if (!reports) return Err(reports.error());

  // Signals stay blocked across the fork so that no handler of the node runs
  // in the supervisor before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t supervisor = ::fork();
  if (supervisor == 0)
    supervise_job(devnull->get(), life->read_end.get(), reports->write_end.get(), paths, argv.data(), envp.data(), cwd,
                  identity);
  int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (supervisor < 0) return Err(IoError::from_errno(fork_error));
  life->read_end.reset();
  reports->write_end.reset();

  Result<SupervisorReport, IoError> first = read_report(reports->read_end.get());
  if (!first || first->kind != SupervisorReport::Started) {
    int status;
    waitpid_retry(supervisor, &status, 0);
    if (!first) return Err(std::move(first.error()));
    IoError error = IoError::from_errno(first->error);
    if (first->value == static_cast<int32_t>(StartStep::EnterDirectory)) {
      // Said as what it is: the job's user cannot enter its worktree (a
      // parent directory it may not search), not a program that is missing.
      const std::string who = identity ? "uid " + std::to_string(identity->uid) : std::string("the node's user");
      return Err(IoError::custom(error.kind, "cannot enter the working directory " + std::string(cwd) + " as " + who +
                                                 ": " + error.text()));
    }
    return Err(std::move(error));
  }
  return JobProcess(supervisor, static_cast<pid_t>(first->value), std::move(life->write_end),
                    std::move(reports->read_end));
}

}  // namespace orvel
