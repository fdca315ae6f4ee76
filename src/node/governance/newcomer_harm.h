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

#include <nlohmann/json.hpp>

#include "node/governance/newcomer_audit.h"
#include "node/platform/platform_state.h"

namespace orvel {

// Takes "newcomer audit lock" for the whole computation; the adjudications
// file's bytes are read before the lock is taken and checked under it.
nlohmann::json report_newcomer_harm(NewcomerAuditSlot& slot);

// The same with the lock held by the caller (audit null: no audit).
nlohmann::json report_newcomer_harm(const NewcomerAuditLog* audit, const Result<std::string, std::string>* bytes);

}  // namespace orvel
