// hooks.jsonl, the webhook journal under .orvel: one compact JSON object per
// line, keys in sorted order, every record with `format_version` 1 and
// `event` ("dropped", "delivered", "failed", "refused"). The node appends to it
// and never reads it; no sync is made. Its URLs may carry tokens in their
// query, so the file is kept at mode 0600 (an existing file is set to it).
//
//   {"dropped":1,"dropped_total":1,"event":"dropped","format_version":1,"queue_capacity":256}
//   {"attempt":1,"entry":"1e-...","event":"delivered","format_version":1,
//    "ref_key":"acme/app:refs/heads/main","seq":7,"status":204,"url":"https://..."}
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "node/hooks/hook_runtime.h"

namespace orvel {

// Creates the parent directories (failures ignored), appends the record and a
// line feed. A file that cannot be opened or written is reported on the log
// as "webhooks: could not write {path}: {error}" and the record is lost.
void append_hook_journal(const std::string& path, const nlohmann::json& record, const HookRuntime& runtime);

// The directory that holds `path` ("." when it names none).
std::string parent_directory(const std::string& path);

}  // namespace orvel
