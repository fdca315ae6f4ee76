// DifferentialJob and JobOutcome: one CI job of a train and its verdict, and
// JobExecutor, what runs a train's jobs (the node: LocalExecutor).
//
// Text of an outcome (fmt_job_outcome), the check evidence of the queue:
//   passed | failed (exit 3) | failed (killed by signal) | {source}: {message} | timed out
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oplog/content_hash.h"

namespace orvel {

// Job time limits. A limit of u64 seconds saturates at the largest duration
// (about 292 million years), so no deadline arithmetic can overflow.
using JobDuration = std::chrono::milliseconds;
JobDuration saturating_seconds(uint64_t seconds);

using JobEnv = std::map<std::string, std::string>;  // ordered by name, byte order

struct DifferentialJob {
  ContentHash revision;               // the speculative state, a git object id
  std::vector<std::string> command;   // the program, then its arguments
  std::optional<std::string> working_directory;  // absent: the executor supplies one
  JobDuration timeout{0};
  JobEnv env;                         // exactly the job's environment

  bool operator==(const DifferentialJob&) const = default;
};

struct JobOutcome {
  struct Passed {
    bool operator==(const Passed&) const = default;
  };
  struct Failed {
    std::optional<int32_t> exit_code;  // absent when a signal ended the program
    bool operator==(const Failed&) const = default;
  };
  struct Error {
    std::string source;   // "local" (the runner and its thread), "worktree" (the preparation)
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };

  // Declaration order is the variant order; do not reorder.
  std::variant<Passed, Failed, Error, TimedOut> value;
  bool operator==(const JobOutcome&) const = default;

  static JobOutcome passed() { return {Passed{}}; }
  static JobOutcome failed(std::optional<int32_t> code) { return {Failed{code}}; }
  static JobOutcome error(std::string source, std::string message) {
    return {Error{std::move(source), std::move(message)}};
  }
  static JobOutcome timed_out() { return {TimedOut{}}; }
  bool is_passed() const { return std::holds_alternative<Passed>(value); }
};

// Appends the outcome's text.
void fmt_job_outcome(const JobOutcome& outcome, std::string& out);
std::string job_outcome_text(const JobOutcome& outcome);

class JobExecutor {
 public:
  virtual ~JobExecutor() = default;
  // Exactly one outcome per job, in job order; every problem is an Error
  // outcome of the job concerned. Returns when every job has ended.
  virtual std::vector<JobOutcome> run_jobs(const std::vector<DifferentialJob>& jobs) = 0;
};

}  // namespace orvel
