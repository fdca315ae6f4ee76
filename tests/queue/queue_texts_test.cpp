/*
 * Pins the exact texts of reject reasons and job outcomes, and the limits of the conversion from
 * seconds to a job's duration. The round tests compare the same texts, and a check's evidence
 * carries the outcome text, so a change of wording shows up there too.
 */
#include <gtest/gtest.h>

#include "queue/differential_job.h"
#include "queue/reject_reason.h"

namespace orvel {
namespace {

// Strings inside a reason are quoted, with quotes, backslashes and newlines escaped, so each text
// stays on one line. The largest 64-bit ordinal must print unsigned.
TEST(RejectReason, Texts) {
  struct Case {
    RejectReason reason;
    std::string text;
  };
  const Case cases[] = {
      {{RejectReason::Conflict{}}, "Conflict"},
      {{RejectReason::CiFailure{}}, "CiFailure"},
      {{RejectReason::SafetyViolation{"tests", Violation{{"a.rs", "b\"c"}, {}}}},
       "SafetyViolation { strategy: \"tests\", violation: Violation { reverted: [\"a.rs\", \"b\\\"c\"], injected: [] } }"},
      {{RejectReason::SafetyViolation{"x\\y\n", Violation{{}, {"z"}}}},
       "SafetyViolation { strategy: \"x\\\\y\\n\", violation: Violation { reverted: [], injected: [\"z\"] } }"},
      {{RejectReason::DependencyEjection{5}}, "DependencyEjection { on: 5 }"},
      {{RejectReason::DependencyEjection{18446744073709551615ULL}}, "DependencyEjection { on: 18446744073709551615 }"},
      {{RejectReason::AlreadyLanded{}}, "AlreadyLanded"},
      {{RejectReason::Unmergeable{"error: invalid path '.git/config'\n\"x\""}},
       "Unmergeable { reason: \"error: invalid path '.git/config'\\n\\\"x\\\"\" }"},
  };
  for (const Case& c : cases) EXPECT_EQ(reject_reason_text(c.reason), c.text);
}

TEST(JobOutcome, Texts) {
  struct Case {
    JobOutcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {JobOutcome::passed(), "passed"},
      {JobOutcome::failed(3), "failed (exit 3)"},
      {JobOutcome::failed(std::nullopt), "failed (killed by signal)"},
      {JobOutcome::error("worktree", "subject is not a git object id"), "worktree: subject is not a git object id"},
      {JobOutcome::timed_out(), "timed out"},
  };
  for (const Case& c : cases) {
    std::string buffer = "evidence: ";
    // The buffer starts with text to show that the function appends to it and does not overwrite
    // it.
    fmt_job_outcome(c.outcome, buffer);
    EXPECT_EQ(buffer, "evidence: " + c.text);
  }
}

TEST(JobDuration, SecondsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(saturating_seconds(1), std::chrono::seconds(1));
  EXPECT_EQ(saturating_seconds(600), std::chrono::seconds(600));
  EXPECT_EQ(saturating_seconds(18446744073709551615ULL), JobDuration::max());
  // The limit fits a signed 64-bit count of milliseconds: 9223372036854775 seconds is still below
  // the maximum, and one second more saturates.
  EXPECT_EQ(saturating_seconds(9223372036854776ULL), JobDuration::max());
  EXPECT_LT(saturating_seconds(9223372036854775ULL), JobDuration::max());
}

}  // namespace
}  // namespace orvel
