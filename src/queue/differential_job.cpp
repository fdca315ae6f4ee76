/*
 * Converts second counts to millisecond durations without overflow and renders job outcomes as
 * text.
 */
#include "queue/differential_job.h"

#include <limits>

namespace orvel {

JobDuration saturating_seconds(uint64_t seconds) {
  // The largest count that survives the multiplication by 1000; for a 64-bit rep it is
  // 9223372036854775, and one second more returns max().
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<JobDuration::rep>::max()) / 1000;
  if (seconds > kLimit) return JobDuration::max();
  return JobDuration(static_cast<JobDuration::rep>(seconds) * 1000);
}

void fmt_job_outcome(const JobOutcome& outcome, std::string& out) {
  // One overload per alternative: a new outcome type will not compile until it has a text here.
  struct Visitor {
    std::string& out;
    void operator()(const JobOutcome::Passed&) const { out += "passed"; }
    void operator()(const JobOutcome::Failed& f) const {
      if (f.exit_code) out += "failed (exit " + std::to_string(*f.exit_code) + ")";
      else out += "failed (killed by signal)";
    }
    void operator()(const JobOutcome::Error& e) const {
      out += e.source;
      out += ": ";
      out += e.message;
    }
    void operator()(const JobOutcome::TimedOut&) const { out += "timed out"; }
  };
  std::visit(Visitor{out}, outcome.value);
}

std::string job_outcome_text(const JobOutcome& outcome) {
  std::string out;
  fmt_job_outcome(outcome, out);
  return out;
}

}  // namespace orvel
