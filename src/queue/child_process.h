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
//
// Every job is started and watched by a supervisor of its own, a forked
// process of the node that holds none of the node's descriptors but a pipe
// from the node, leads a process group of its own (outside the node's child
// group) and is a child subreaper (PR_SET_CHILD_SUBREAPER): whatever the job
// starts and leaves behind, a daemon that forked twice and started a session
// of its own included, becomes the supervisor's child, not init's. When the
// job ends, when the node asks (closing the pipe), or when the node ends
// however it ends (SIGKILL included: the kernel closes the pipe), the
// supervisor kills the job's group and then every child it has, again and
// again until it has none, reports the job's wait status and exits. The job
// itself dies with its supervisor (PR_SET_PDEATHSIG).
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
#include "common/unique_fd.h"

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

// A started job process and its supervisor. The object owns both and, when
// dropped without kill_and_reap or a reaped end, ends them.
class JobProcess {
 public:
  JobProcess(JobProcess&& other) noexcept;
  JobProcess& operator=(JobProcess&&) = delete;
  JobProcess(const JobProcess&) = delete;
  ~JobProcess();

  // The job's pid (the leader of its process group).
  pid_t pid() const { return job_; }

  // Waits until the job has ended or `timeout` has passed (0 = just look).
  // Returns the job's wait status once it has ended and whatever it left
  // (its group, the processes it orphaned) has been killed. Nothing when it
  // still runs; an error when the question itself fails.
  Result<std::optional<int>, IoError> wait_for(std::chrono::milliseconds timeout);
  // Kills the job with everything it started and reaps it.
  void kill_and_reap();

 private:
  friend Result<JobProcess, IoError> spawn_job_process(const JobProcessSpec& spec);
  JobProcess(pid_t supervisor, pid_t job, UniqueFd life, UniqueFd reports)
      : supervisor_(supervisor), job_(job), life_(std::move(life)), reports_(std::move(reports)) {}
  // Reads the supervisor's last report (blocking) and reaps it.
  Result<int, IoError> take_end();

  pid_t supervisor_ = -1;  // -1 once reaped
  pid_t job_ = -1;
  UniqueFd life_;     // write end of the supervisor's pipe: closing it ends the job
  UniqueFd reports_;  // read end of the supervisor's reports
};

// Starts the job; the error is the reason it could not be started (the
// program not found, not executable, the working directory or the identity
// refused, or the fork itself).
Result<JobProcess, IoError> spawn_job_process(const JobProcessSpec& spec);

}  // namespace orvel
