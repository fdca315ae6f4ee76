// The sections of the view document that are computed rather than copied
// from the view, and the inputs it gathers for the evaluation reports:
//
//   view_growth     {"as_of_seq":N|null,"counts":{13 counts},"format_version":1,
//                    "serialized_bytes":{8 byte lengths}}
//   sequencer_lag   the sequencer's decision latency against its gate, and
//                   the state of the lag log (lag.jsonl)
//   build           {"commit":"<40 hex>","dirty":false,"dirty_trusted":false,
//                    "format_version":1,"source":"env"}
//
// Byte lengths are those of compact JSON text with keys in byte order; an
// empty view measures 2 per section and 56 for total_authoritative_view
// ({"provenance":{},"refs":{},"reviews":{},"workspaces":{}}).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "node/platform/evaluation_inputs.h"
#include "node/platform/platform_cells.h"
#include "node/platform/platform_state.h"
#include "oplog/trusted_keys.h"
#include "sequencer/lag.h"
#include "view/materialized_view.h"

namespace orvel {

// Compact JSON text, keys in byte order; invalid UTF-8 in a string is written
// as U+FFFD (json_text).
std::string compact_view_json(const nlohmann::json& value);
// The length of compact_view_json(value), counted without building the text.
size_t compact_view_json_size(const nlohmann::json& value);

// The protected-refs policy in force: the text the landing gate decides on,
// through the cell's one reader of the file (it takes "protected refs lock").
ProtectedPolicySnapshot read_protected_policy(const PolicyPathCell& cell);

// The caller holds "view lock" and a share of the registry.
ConcentrationAttribution build_concentration_attribution(const KeyRegistry& registry, const MaterializedView& view);

struct ViewCounts {
  uint64_t workspaces = 0;
  uint64_t refs = 0;
  uint64_t reviews = 0;
  uint64_t live_reviews = 0;
  uint64_t provenance_subjects = 0;
  uint64_t provenance_records = 0;
  uint64_t bindings = 0;
  uint64_t revoked_bindings = 0;
  uint64_t vouch_subjects = 0;
  uint64_t vouch_edges = 0;
  uint64_t witnesses = 0;
  uint64_t witnesses_current = 0;
};

// The caller holds "view lock".
ViewCounts count_view(const MaterializedView& view);

// The measured sections exactly as the document holds them.
struct MeasuredSections {
  const nlohmann::json& workspaces;
  const nlohmann::json& refs;
  const nlohmann::json& reviews;
  const nlohmann::json& provenance;
  const nlohmann::json& bindings;
  const nlohmann::json& vouches;
  const nlohmann::json& witnessed;
};

nlohmann::json view_growth_json(std::optional<uint64_t> as_of_seq, const ViewCounts& counts,
                                const MeasuredSections& sections);

nlohmann::json sequencer_lag_json(const LagStats& stats, const LagLogErrors& log_errors, bool log_configured);

// The build this node was compiled from (fixed at build time).
nlohmann::json build_info_json();

}  // namespace orvel
