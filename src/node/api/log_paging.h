// GET /api/log?from=N: up to 500 log entries from seq N, oldest first.
//
//   {"entries":[{...},...],"source":"window","window_base":0}
//
// Entries the window of recent entries still holds in full come from memory
// ("window"); older ones are read from the op-log file ("log"), skipping N
// lines. `window_base` is the seq of the oldest entry held in full. A node
// without a persisted log answers a request for evicted entries 409 with the
// `log_evicted` refusal, `expected` the requested seq, `actual` "oldest
// available {base}" and `window_base`. A file that cannot be read, or a line
// that does not decode, is answered 500 `unclassified`.
//
// One entry:
//   {"author_key":"1e-..."|null,"author_sig_hex":"..."|null,"format_version":1,
//    "hash":"1e-...","parent":"1e-..."|null,"payload_hex":"...","seq":3,
//    "witnesses":[...],"workspace":"ops/agent"}
// plus `author_scheme`, `authenticator_data_hex`, `client_data_json_hex` and
// `credential_key_hex` when the author signature carries them.
//
// `from` is the value after the first "from=" anywhere in the target, read up
// to the next '&' as an unsigned decimal number with an optional '+'; absent
// or unreadable it is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/platform/recent_entries_window.h"
#include "node/platform/refusal.h"
#include "oplog/op_entry.h"

namespace orvel {

inline constexpr size_t kLogPageEntries = 500;

ApiReply handle_log_page(const PlatformState& platform, std::string_view target);

std::optional<uint64_t> parse_from_param(std::string_view text);
// The text up to the first '&' (or the end), unchanged.
std::string_view query_value(std::string_view text);

// At most `count` entries the window holds in full, from seq `from` (none
// below entries_base()). The caller holds "entries lock".
nlohmann::json render_log_window(const RecentEntriesWindow& window, uint64_t from, size_t count);

// Up to 500 entries of the file from line `from`, or the message.
Result<std::vector<nlohmann::json>, std::string> read_log_from(const std::string& path, uint64_t from);

nlohmann::json op_entry_json(const OpEntry& entry);
// The same with the entry's hash already known.
nlohmann::json op_entry_json(const OpEntry& entry, const ContentHash& hash);

Refusal log_evicted_refusal(std::string hint);
Refusal set_refusal_expected_actual(Refusal refusal, std::string expected, std::string actual);

}  // namespace orvel
