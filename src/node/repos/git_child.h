// Running git as a child process: one place that decides its argument list,
// its environment and its streams.
//
// Every git the repository subsystem starts goes through spawn_git_child or
// run_git_child:
//   - the argument list is explicit ("git" found on the search path, then the
//     given arguments); nothing goes through a shell;
//   - the environment is the node's own less every variable that could send
//     git elsewhere than the caller meant: all GIT_* variables (GIT_DIR,
//     GIT_CONFIG_*, GIT_OBJECT_DIRECTORY, GIT_NAMESPACE, GIT_SSH_COMMAND, ...)
//     and the ORVEL_* hook variables, so a node started from inside a hook or
//     a shell with them set never passes them on; then GIT_TERMINAL_PROMPT=0;
//     then the caller's own pairs, in order (a later pair of the same name
//     replaces an earlier one);
//   - every descriptor the node holds is closed in the child (the node opens
//     everything close-on-exec); standard error goes to /dev/null, to the
//     node's own, or to a pipe, as asked.
//
//   GitRun r = run_git_child({.args = {"config", "--get", "http.receivepack"},
//                             .cwd = repo_path}).value();
//   r.exit_code == 0 && r.out == "true\n"
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/sigpipe_guard.h"

namespace orvel {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

enum class ChildStream {
  Inherit,  // the node's own
  Discard,  // /dev/null
  Capture,  // a pipe the caller reads
};

struct GitCommand {
  std::vector<std::string> args;  // after the program's name
  // The program, found on PATH; another tool the node runs beside git (cp)
  // gets the same cleaned environment and stream handling.
  std::string program = "git";
  std::string argv0;              // the child's argv[0]; empty: the program
  std::string cwd;                // empty: the node's working directory
  EnvPairs env;                   // added last, in order
  ChildStream in = ChildStream::Discard;  // Capture: a pipe the caller writes
  ChildStream out = ChildStream::Capture;
  ChildStream err = ChildStream::Capture;
};

// The environment a git child gets: `base` (NAME=VALUE entries) without the
// variables git could be redirected by and without ORVEL_*, then
// GIT_TERMINAL_PROMPT=0, then `extra` in order; a name given twice keeps its
// last value at the place of its first.
std::vector<std::string> git_child_environment(char** base, const EnvPairs& extra);

// A started child with the pipe ends the command asked for (-1 otherwise).
// Owns its descriptors; the child must be reaped with wait() (or is killed
// and reaped by the destructor).
class GitChild {
 public:
  GitChild() = default;
  GitChild(pid_t pid, int in_fd, int out_fd, int err_fd) : pid_(pid), in_(in_fd), out_(out_fd), err_(err_fd) {}
  GitChild(GitChild&& other) noexcept;
  GitChild& operator=(GitChild&& other) noexcept;
  GitChild(const GitChild&) = delete;
  GitChild& operator=(const GitChild&) = delete;
  ~GitChild();

  pid_t pid() const { return pid_; }
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  void close_in();
  void close_out();
  void close_err();

  // Feeding the input while reading the output, so that a child that writes
  // much before it reads cannot block on a full pipe while the node blocks on
  // its input. begin_input closes the input at once when there is nothing to
  // send, else makes it non-blocking. feed_input, once poll says the input
  // takes bytes, writes up to `max` bytes of `input` and drops them from it;
  // the input is closed once all is written, or when the child has stopped
  // reading it (its EPIPE noted on the guard): what the child wrote still counts.
  void begin_input(std::string_view input);
  void feed_input(std::string_view& input, SigpipeGuard& sigpipe, size_t max = SIZE_MAX);

  // The same for input that arrives while the child runs (a request body
  // streamed from the client): begin_streamed_input makes the input
  // non-blocking and leaves it open; push_input writes what the pipe takes
  // now (up to `max` bytes) of `input`, drops it from the front and leaves
  // the input open when all is written. It gives false, and closes the
  // input, once the child has stopped reading it (its EPIPE noted on the
  // guard); the caller closes the input itself at the end of its data.
  void begin_streamed_input();
  bool push_input(std::string_view& input, SigpipeGuard& sigpipe, size_t max = SIZE_MAX);

  // Waits for the child; its exit status, or -1 when a signal ended it.
  Result<int, IoError> wait();
  // Kills the child and every process it started (process_tree.h); the
  // child is reaped by wait() or the destructor.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

Result<GitChild, IoError> spawn_git_child(const GitCommand& command);

struct GitRun {
  int exit_code = -1;  // -1 when a signal ended git
  std::string out;     // captured standard output (empty unless captured)
  std::string err;     // captured standard error (empty unless captured)
  bool timed_out = false;  // killed at GitRunLimits::deadline
  bool too_large = false;  // killed once its output passed GitRunLimits::out_cap
};

// Bounds of a run; the default bounds nothing. A child past one is killed
// and reaped, and the run says which bound it passed.
struct GitRunLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  size_t out_cap = SIZE_MAX;  // bytes of standard output
};

// A deadline for every git run this thread makes while the scope lives
// (run_git_child and finish_git_child calls that name no deadline of their
// own): a run still going then is killed with every process it started
// (GitChild::kill), a run asked for after it is not started, and passed()
// says that either happened. Scopes nest; the innermost holds.
class GitDeadlineScope {
 public:
  explicit GitDeadlineScope(std::chrono::steady_clock::time_point deadline);
  ~GitDeadlineScope();
  GitDeadlineScope(const GitDeadlineScope&) = delete;
  GitDeadlineScope& operator=(const GitDeadlineScope&) = delete;

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  bool passed() const { return passed_; }
  void note_passed() { passed_ = true; }

  // The innermost scope of this thread, or null.
  static GitDeadlineScope* current();

 private:
  std::chrono::steady_clock::time_point deadline_;
  bool passed_ = false;
  GitDeadlineScope* outer_;
};

// Runs git to its end, feeding `input` on its standard input when the
// command's `in` is Capture, and collecting the captured streams. The error
// is that of starting, feeding, reading or waiting.
Result<GitRun, IoError> run_git_child(const GitCommand& command, std::string_view input = {},
                                      const GitRunLimits& limits = {});
// The same for a child already started (a caller that tells a child that
// could not start apart from one that failed).
Result<GitRun, IoError> finish_git_child(GitChild child, std::string_view input, const GitRunLimits& limits = {});

// A git command run in the repository at `repo_path` and in no other: its
// working directory, with GIT_DIR=".", so git never finds a repository above
// it.
GitCommand git_in_repository(const std::string& repo_path, std::vector<std::string> args,
                             ChildStream out = ChildStream::Capture, ChildStream err = ChildStream::Discard);

// Whether a process this one may inspect runs git (its name begins with
// "git") with `repo_dir` as its working directory: what tells a lock file a
// git holds right now from one a killed git left.
bool git_runs_in(const std::string& repo_dir);

}  // namespace orvel
