// The newcomer audit: append-only JSON lines recording how the node treated
// the first signed write attempt of every actor key it did not know when the
// audit began. One compact JSON object per line, keys sorted, "\n"-ended,
// mode 0600; times are Unix milliseconds.
//
//   {"format_version":1,"incumbent_actor_keys":["1e-…"],"kind":"activation","observed_at_unix_ms":1700000000000}
//   {"actor_key":"1e-…","attempt_id":0,"completed_at_unix_ms":…,"format_version":1,"kind":"first_attempt",
//    "outcome":"rejected","rejection_code":"stale_head","started_at_unix_ms":…}
//   {"attempt_id":0,"completed_at_unix_ms":…,"format_version":1,"kind":"first_accept"}
//   {"attempt_id":0,"format_version":1,"kind":"appeal","observed_at_unix_ms":…}
//
// The first row is the activation boundary: the incumbent keys (the
// trusted-keys file's at the first start with an audit). Every row is
// checked by load_newcomer_audit, at start-up and before a row is appended,
// so a row the node writes can never stop its next start.
//
// Crash safety: a last line without its "\n" that does not parse is what an
// append cut short by a crash leaves; the start cuts it off and says so. A
// failed append at run time cuts the file back to its length before the
// append; when even that fails, no further row is written by this process.
//
// All access goes through "newcomer audit lock" (NewcomerAuditSlot::mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/result.h"
#include "node/governance/operator_files.h"
#include "node/governance/reviewer_assignment.h"
#include "node/platform/api_reply.h"
#include "node/platform/governance_services.h"
#include "node/platform/platform_state.h"

namespace orvel {

class NewcomerAuditLog : public NewcomerAudit {
 public:
  // One audited first attempt.
  struct Attempt {
    std::optional<uint64_t> accepted_at;  // ms; set outright, or by a first_accept row
    uint64_t started_at = 0;              // ms
    std::string outcome;                  // "accepted" or "rejected"
    std::optional<std::string> rejection_code;
    bool operator==(const Attempt&) const = default;
  };

  explicit NewcomerAuditLog(FileSystem& fs = real_file_system()) : fs(fs) {}

  FileSystem& fs;
  FileHandle file;  // open for appending
  uint64_t length = 0;  // bytes of complete rows in the file
  std::filesystem::path path;
  std::filesystem::path adjudications;  // the newcomer adjudications file

  std::set<std::string> incumbents;
  std::map<uint64_t, Attempt> attempts;
  std::map<std::string, uint64_t> by_actor;  // actor key -> attempt id
  std::set<uint64_t> appeals;
  bool activated = false;
  uint64_t next_attempt_id = 0;
  // Cleared for good the first time an append fails.
  std::atomic<bool> healthy{true};
  // Set when a failed append could not be cut back: nothing more is written.
  bool writes_stopped = false;
  WallClock clock = [] { return std::chrono::system_clock::now(); };

  // The attempts and appeals as they stand, immutable.
  struct Records {
    std::map<uint64_t, Attempt> attempts;
    std::set<uint64_t> appeals;
  };

  // The actor keys with a first attempt, when activated and healthy, and the
  // records. Each is made once per change of the rows and shared after that:
  // readers take them under the lock every audited submission also takes,
  // and a copy of thousands of attempts would hold that lock for
  // milliseconds.
  std::shared_ptr<const CohortKeys> cohort_keys() const override;
  std::shared_ptr<const Records> records() const;

  // Called whenever attempts, by_actor or appeals change.
  void rows_changed() {
    cohort_cache_.reset();
    records_cache_.reset();
  }

 private:
  // Guarded by "newcomer audit lock".
  mutable std::shared_ptr<const CohortKeys> cohort_cache_;
  mutable std::shared_ptr<const Records> records_cache_;
};

// Milliseconds since the Unix epoch: 0 before it, the largest value on overflow.
uint64_t unix_ms(std::chrono::system_clock::time_point t);

// Checks `row` against the audit and folds it in; the table's message otherwise.
Status<std::string> load_newcomer_audit(NewcomerAuditLog& audit, const nlohmann::json& row);

// Writes the row's compact JSON and "\n" and makes them durable. On failure
// the file is cut back and the healthy flag cleared.
Status<std::string> append_newcomer_audit_row(NewcomerAuditLog& audit, const nlohmann::json& row);

// Where a torn last row begins: the start of an unterminated last line that
// does not parse (what an append cut short by a crash leaves), else the
// text's length.
size_t newcomer_audit_whole_rows(std::string_view text);

// Folds every row of `text` into `audit`, in order: the first row that does
// not read or load, by its line; line 0 for a fault of the whole ("has rows
// before its activation boundary").
std::optional<LineFault> replay_newcomer_audit(NewcomerAuditLog& audit, std::string_view text);

// The same check on a scratch audit of the file's text, without its torn
// last row: what the start would refuse, before anything is written.
std::optional<LineFault> newcomer_audit_fault(std::string_view text);

// Start-up: creates the adjudications file (empty, 0600), opens and replays
// the audit (writing its activation row on first use) and installs it in the
// platform. A message stops the start. Operator lines go to `log`.
Status<std::string> open_newcomer_files(PlatformState& platform, const std::filesystem::path& audit_path,
                                        const std::filesystem::path& adjudications_path,
                                        const std::vector<std::string>& key_ids, std::ostream& log,
                                        FileSystem& fs = real_file_system());

// After a submission: the first attempt of a newcomer key, or its first
// acceptance after a rejected one; adds "newcomer_attempt_id" or
// "newcomer_audit_error" to the answer.
void record_newcomer_attempt(const PlatformState& platform, const NewcomerAttempt& attempt,
                             nlohmann::json& answer);

// POST /api/appeal with body {"attempt_id": N}.
ApiReply file_appeal(const PlatformState& platform, std::string_view body);

}  // namespace orvel
