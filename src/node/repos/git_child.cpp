/*
 * Starts git with a cleaned environment and explicit stream routing, moves data through its pipes
 * until they close, then reaps it. spawn_git_child turns a GitCommand into a GitChild that owns
 * the process id and the node's pipe ends; finish_git_child pumps them in one poll loop and ends
 * with wait(), and run_git_child chains the two. Deadline scopes form a per-thread stack,
 * consulted when the limits name no deadline. Code that pumps a GitChild itself must call a begin
 * function before feeding it, since those make the input non-blocking.
 */
#include "node/repos/git_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/process_tree.h"
#include "common/spawn_attributes.h"

extern char** environ;

namespace orvel {
namespace {

// Variables of the node's environment a git child never inherits. Every
// GIT_* name is dropped: git reads dozens (GIT_DIR, GIT_WORK_TREE,
// GIT_OBJECT_DIRECTORY, GIT_ALTERNATE_OBJECT_DIRECTORIES, GIT_CONFIG*,
// GIT_NAMESPACE, GIT_CEILING_DIRECTORIES, GIT_SSH*, GIT_ASKPASS,
// GIT_EXEC_PATH, GIT_PROTOCOL, GIT_TRACE*, ...), and each can point it at
// other repositories, other configuration or other programs. The node's own
// hook variables are set per request, never inherited.
bool dropped_variable(std::string_view entry) {
  return entry.starts_with("GIT_") || entry.starts_with("ORVEL_");
}

// Resetting to -1 makes a second close harmless: by then the kernel may have given the same number
// to another open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes the ends it still holds, so each early return of spawn_git_child releases its pipes. An
// end handed to a GitChild must be set to -1 here.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

std::vector<std::string> git_child_environment(char** base, const EnvPairs& extra) {
  std::vector<std::string> out;
  // Replaces in place, so A=1, B=2 with A set to 3 gives A=3, B=2. Requiring '=' right after the
  // name keeps PATH from matching an entry such as PATH_INFO=x.
  auto set = [&out](std::string_view name, std::string_view value) {
    for (std::string& e : out) {
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        e = std::string(name) + "=" + std::string(value);
        return;
      }
    }
    out.push_back(std::string(name) + "=" + std::string(value));
  };
  for (char** e = base; e && *e; ++e) {
    std::string_view entry(*e);
    // The filter applies to inherited entries alone; pairs in `extra` bypass it, which is how
    // git_in_repository can set GIT_DIR.
    if (entry.find('=') == std::string_view::npos || dropped_variable(entry)) continue;
    out.emplace_back(entry);
  }
  set("GIT_TERMINAL_PROMPT", "0");
  for (const auto& [name, value] : extra) set(name, value);
  return out;
}

// The source is left at -1 throughout, so its destructor neither closes the descriptors nor kills
// the child that moved here.
GitChild::GitChild(GitChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

GitChild& GitChild::operator=(GitChild&& other) noexcept {
  if (this != &other) {
    this->~GitChild();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

// After a wait() pid_ is -1 and only descriptors are left to release. Otherwise the child is
// killed first, because wait() alone would block for as long as git runs.
GitChild::~GitChild() {
  close_in();
  close_out();
  close_err();
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
}

void GitChild::close_in() { close_fd(in_); }
void GitChild::close_out() { close_fd(out_); }
void GitChild::close_err() { close_fd(err_); }

// Poll reports room for some bytes, not for the whole input. A blocking write of a large input
// would stall here while git stalls on its own full output pipe.
void GitChild::begin_input(std::string_view input) {
  if (in_ < 0) return;
  if (input.empty()) close_in();
  else (void)::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

// A false from push_input means it has closed the input already or found it closed, so only a
// completed send is left to close here.
void GitChild::feed_input(std::string_view& input, SigpipeGuard& sigpipe, size_t max) {
  if (push_input(input, sigpipe, max) && input.empty()) close_in();
}

void GitChild::begin_streamed_input() {
  if (in_ >= 0) (void)::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
}

// Makes at most one write per call, so the caller polls in between. With `max` 10 and 25 bytes
// waiting, full writes leave 15, 5, then 0. EAGAIN and EINTR return true with `input` unchanged,
// and the same bytes go out on a later call.
bool GitChild::push_input(std::string_view& input, SigpipeGuard& sigpipe, size_t max) {
  if (in_ < 0) return false;
  if (input.empty()) return true;
  ssize_t w = ::write(in_, input.data(), std::min(input.size(), max));
  if (w > 0) {
    input.remove_prefix(static_cast<size_t>(w));
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    if (errno == EPIPE) sigpipe.note_epipe();
    close_in();
    return false;
  }
  return true;
}

// Leaves pid_ set, so the child still has to be reaped. Once wait() has run this does nothing, as
// the old number may belong to another process.
void GitChild::kill() {
  if (pid_ > 0) kill_process_tree(pid_);
}

// Blocks without a deadline. pid_ is cleared on success and on failure alike, so a second call
// gives InvalidInput instead of waiting on a reused number.
Result<int, IoError> GitChild::wait() {
  if (pid_ <= 0) return Err(IoError::custom(IoError::Kind::InvalidInput, "no child to wait for"));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      pid_ = -1;
      return Err(IoError::from_errno(e));
    }
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<GitChild, IoError> spawn_git_child(const GitCommand& command) {
  Pipe in, out, err;
  auto make = [](Pipe& p) {
    int fds[2];
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a write
    // end copied there would hold back end of file here.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
    return true;
  };
  if (command.in == ChildStream::Capture && !make(in)) return Err(IoError::from_errno(errno));
  if (command.out == ChildStream::Capture && !make(out)) return Err(IoError::from_errno(errno));
  if (command.err == ChildStream::Capture && !make(err)) return Err(IoError::from_errno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&actions](ChildStream mode, const Pipe& p, int target, bool child_reads) {
    switch (mode) {
      case ChildStream::Inherit:
        break;
      case ChildStream::Discard:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStream::Capture:
        posix_spawn_file_actions_adddup2(&actions, child_reads ? p.read : p.write, target);
        break;
    }
  };
  route(command.in, in, 0, true);
  route(command.out, out, 1, false);
  route(command.err, err, 2, false);
  // The directory changes in the child alone; a chdir in the node would move every thread.
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  // The child starts with default signal dispositions and nothing blocked,
  // whatever the request thread had.
  SpawnAttributes attributes({SIGPIPE, SIGCHLD});

  // argv and envp point into these strings, so each text vector must be complete before its
  // addresses are taken and must outlive the spawn call.
  std::vector<std::string> argv_text;
  argv_text.reserve(command.args.size() + 1);
  argv_text.emplace_back(command.argv0.empty() ? command.program : command.argv0);
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = git_child_environment(environ, command.env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawnp searches PATH of the calling process, which the child's
  // environment keeps unchanged.
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) return Err(IoError::from_errno(rc));

  GitChild child(pid, in.write, out.read, err.read);
  // The ends left in the Pipes are the child's, and they close on return. Were the node to keep
  // out.write open, out.read would never reach end of file and finish_git_child would not leave
  // its loop.
  in.write = out.read = err.read = -1;
  return child;
}

namespace {
thread_local GitDeadlineScope* innermost_deadline = nullptr;
}  // namespace

// Stores its own address, so scopes must end in reverse order on the thread that made them, as
// locals do. Deadlines are not combined: an inner scope of 10 s inside an outer one of 5 s allows
// 10 s.
GitDeadlineScope::GitDeadlineScope(std::chrono::steady_clock::time_point deadline)
    : deadline_(deadline), outer_(innermost_deadline) {
  innermost_deadline = this;
}

GitDeadlineScope::~GitDeadlineScope() { innermost_deadline = outer_; }

GitDeadlineScope* GitDeadlineScope::current() { return innermost_deadline; }

// A run refused here is a success value with timed_out set and exit_code -1, so look at timed_out
// before reading the exit code.
Result<GitRun, IoError> run_git_child(const GitCommand& command, std::string_view input, const GitRunLimits& limits) {
  if (GitDeadlineScope* scope = GitDeadlineScope::current();
      scope && !limits.deadline && std::chrono::steady_clock::now() >= scope->deadline()) {
    scope->note_passed();
    GitRun late;
    late.timed_out = true;
    return late;
  }
  Result<GitChild, IoError> spawned = spawn_git_child(command);
  if (!spawned) return Err(std::move(spawned.error()));
  return finish_git_child(std::move(*spawned), input, limits);
}

// The child is taken by value, so every error return below destroys it, which kills and reaps git.
Result<GitRun, IoError> finish_git_child(GitChild child, std::string_view input, const GitRunLimits& given_limits) {
  GitRunLimits limits = given_limits;
  // A caller's own deadline leaves `scope` null, so passing it is not recorded on the scope.
  GitDeadlineScope* scope = limits.deadline ? nullptr : GitDeadlineScope::current();
  if (scope) limits.deadline = scope->deadline();
  GitRun run;
  SigpipeGuard sigpipe;

  child.begin_input(input);
  // Ends when the pipes are closed, not when git exits: a process git started that inherited an
  // output pipe keeps the loop going.
  while (child.in_fd() >= 0 || child.out_fd() >= 0 || child.err_fd() >= 0) {
    int wait_ms = -1;
    if (limits.deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left counts as passed and poll is never given 0. When
      // poll times out no slot is ready, and the next pass ends the run here.
      if (left.count() <= 0) {
        run.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    pollfd fds[3];
    int n = 0;
    // Closed streams take no slot: with the input closed and both outputs open, out_slot is 0,
    // err_slot is 1 and n is 2.
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (child.in_fd() >= 0) {
      in_slot = n;
      fds[n++] = {child.in_fd(), POLLOUT, 0};
    }
    if (child.out_fd() >= 0) {
      out_slot = n;
      fds[n++] = {child.out_fd(), POLLIN, 0};
    }
    if (child.err_fd() >= 0) {
      err_slot = n;
      fds[n++] = {child.err_fd(), POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    // Any event counts, not just the one asked for. A reader that went away shows up as POLLERR
    // and a finished writer as POLLHUP; ignoring them would leave the descriptor open and the loop
    // spinning.
    if (in_slot >= 0 && fds[in_slot].revents) child.feed_input(input, sigpipe);
    // One read per ready stream and pass: the outputs are still in blocking mode, so a second read
    // without a new poll could hang.
    auto drain = [&child](int slot, pollfd* f, std::string& sink, bool is_out) -> Status<IoError> {
      if (slot < 0 || !f[slot].revents) return Ok{};
      char buf[65536];
      ssize_t r = ::read(f[slot].fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0) {
        is_out ? child.close_out() : child.close_err();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Err(IoError::from_errno(errno));
      }
      return Ok{};
    };
    if (Status<IoError> s = drain(out_slot, fds, run.out, true); !s) return Err(std::move(s.error()));
    // Checked after appending, so run.out may exceed the cap by part of one read: with a cap of
    // 100 and a read of 4096 it holds 4096 bytes. Output of exactly the cap passes.
    if (run.out.size() > limits.out_cap) {
      run.too_large = true;
      break;
    }
    if (Status<IoError> s = drain(err_slot, fds, run.err, false); !s) return Err(std::move(s.error()));
  }
  if (run.timed_out && scope) scope->note_passed();
  if (run.timed_out || run.too_large) {
    child.kill();
    child.close_in();
    child.close_out();
    child.close_err();
  }
  Result<int, IoError> status = child.wait();
  if (!status) return Err(std::move(status.error()));
  run.exit_code = *status;
  return run;
}

GitCommand git_in_repository(const std::string& repo_path, std::vector<std::string> args, ChildStream out,
                             ChildStream err) {
  GitCommand command;
  command.args = std::move(args);
  command.cwd = repo_path;
  // "." is resolved against cwd, so the two settings must stay together.
  command.env = {{"GIT_DIR", "."}};
  command.out = out;
  command.err = err;
  return command;
}

bool git_runs_in(const std::string& repo_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // /proc gives each working directory as a resolved absolute path, which a path through a
  // symbolic link would never equal.
  const fs::path dir = fs::canonical(repo_dir, ec);
  if (ec) return false;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // A process that has exited or may not be inspected is skipped; its error is kept apart from
    // `ec`, which would end the scan.
    if (fs::read_symlink(it->path() / "cwd", link_ec) != dir || link_ec) continue;
    std::ifstream comm(it->path() / "comm");
    std::string command;
    // The prefix also takes in git's helpers. The kernel cuts names to 15 characters, so
    // git-remote-https reads as git-remote-http.
    if (std::getline(comm, command) && command.starts_with("git")) return true;
  }
  return false;
}

}  // namespace orvel
