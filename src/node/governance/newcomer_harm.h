// The newcomer harm section: how often a newcomer the operator judged
// legitimate had its first signed attempt rejected, and how long legitimate
// newcomers waited for their first accepted op. Built from the newcomer
// audit and the newcomer adjudications file, one JSON object per line:
//
//   {"attempt_id":0,"format_version":1,"legitimate":true}
//
// The file is re-read for every report; any problem with it is reported in
// the section ("adjudications"."error") and the report goes on without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/governance/newcomer_audit.h"
#include "node/platform/platform_state.h"

namespace orvel {

// One line of the adjudications file read alone: the row, or what the
// section's error says after "adjudication line N" (": <JSON error>",
// " needs attempt_id").
struct NewcomerAdjudicationRow {
  uint64_t attempt_id = 0;
  bool legitimate = false;
};
Result<NewcomerAdjudicationRow, std::string> read_newcomer_adjudication_row(std::string_view text);

// Reads and parses the adjudications file with no lock held, copies what
// it needs of the audit under "newcomer audit lock", and builds the section
// from that copy after releasing the lock.
nlohmann::json report_newcomer_harm(NewcomerAuditSlot& slot);

// The same from an audit the caller holds the lock of (audit null: no audit).
nlohmann::json report_newcomer_harm(const NewcomerAuditLog* audit, const Result<std::string, std::string>* bytes);

}  // namespace orvel
