// The merge queue's two ways of running a child process.
//
// run_captured: a short helper run (git) with explicit arguments, environment
// and working directory; standard input is the null device, standard output
// and error are captured in full. The child inherits none of the node's
// descriptors besides those three.
//
// run_bounded: the same start, bounded: standard output goes piece by piece
// to a sink (which may stop the run), standard error is kept up to a cap,
// and at the time limit the process and every process it started are
// killed with SIGKILL.
//
// spawn_job_process / JobProcess: a CI job, isolated as far as is cheap: its
// own process group (so the whole group can be killed), exactly the given
// environment, the null device for its three standard streams, none of the
// node's other descriptors, signal dispositions and mask reset, and, when an
// identity is given, that uid and gid with no supplementary groups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// "NAME=value" entries, as execve takes them.
using EnvList = std::vector<std::string>;

// The node's own environment as entries.
EnvList process_environment();

struct CapturedRun {
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;

  bool exited_zero() const;
};

// Fails only when the program cannot be started (the error of the spawn).
// `argv[0]` is looked up on the node's PATH when it holds no '/'.
Result<CapturedRun, IoError> run_captured(const std::vector<std::string>& argv, const EnvList& env,
                                          const std::string& working_directory);

// Takes each piece of standard output as the child writes it; false stops the
// run (the child is killed).
using OutputSink = std::function<bool(std::string_view)>;

struct BoundedRun {
  int wait_status = 0;     // as waitpid reports it (SIGKILL after a stop or the limit)
  std::string err;         // standard error, at most the cap given
  bool timed_out = false;  // the time limit ended it
  bool stopped = false;    // the sink asked for no more

  bool exited_zero() const;
};

// Fails only when the program cannot be started. At `limit` after the start
// the child and its descendants are killed and the run ends timed out.
Result<BoundedRun, IoError> run_bounded(const std::vector<std::string>& argv, const EnvList& env,
                                        const std::string& working_directory, std::chrono::milliseconds limit,
                                        const OutputSink& sink, size_t err_cap);

// The uid and gid a CI job runs as.
struct JobIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const JobIdentity&) const = default;
};

struct JobProcessSpec {
  std::string program;            // a path, or a name looked up on the PATH of `env`
  std::vector<std::string> args;  // without the program
  EnvList env;                    // exactly the job's environment
  std::optional<std::string> working_directory;
  std::optional<JobIdentity> identity;  // absent: the node's own uid and gid
};

// A started job process. The process leads its own group; the object owns it
// and, when dropped without kill_and_reap or a reaped end, kills the group.
class JobProcess {
 public:
  JobProcess(JobProcess&& other) noexcept;
  JobProcess& operator=(JobProcess&&) = delete;
  JobProcess(const JobProcess&) = delete;
  ~JobProcess();

  pid_t pid() const { return pid_; }

  // Waits until the leader has ended or `timeout` has passed (0 = just look).
  // Returns the wait status once the leader has ended; whatever is left of its
  // group is killed before the leader is reaped, so the group id cannot be
  // reused meanwhile. Nothing when it still runs; an error when the question
  // itself fails.
  Result<std::optional<int>, IoError> wait_for(std::chrono::milliseconds timeout);
  // Kills the whole group with SIGKILL and reaps the leader.
  void kill_and_reap();

 private:
  friend Result<JobProcess, IoError> spawn_job_process(const JobProcessSpec& spec);
  explicit JobProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void close_pidfd();

  pid_t pid_ = -1;   // -1 once reaped
  int pidfd_ = -1;   // readable when the process ends; -1 when unavailable
};

// Starts the job; the error is the reason it could not be started (the
// program not found, not executable, the working directory or the identity
// refused, or the fork itself).
Result<JobProcess, IoError> spawn_job_process(const JobProcessSpec& spec);

}  // namespace orvel
