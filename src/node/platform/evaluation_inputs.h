// The inputs the view document gathers for the evaluation reports of review
// governance (concentration, new-actor review outcomes, newcomer harm). The
// view document builds them (node/api/view_sections.h) and hands them to the
// report functions of GovernanceServices.
//
//   ProtectedPolicySnapshot, from the protected-refs file:
//     no --protected-refs          configured false, readable false, no digest, no patterns
//     missing / unreadable / not UTF-8   configured true, readable false
//     read                         both true, digest "1e-" + 64 hex of the text,
//                                  the trimmed lines that are neither empty nor '#' comments
//
//   ConcentrationAttribution, from the key-name registry and the view's bindings:
//     operator_by_key  key id -> operator, for each registry key the log bound
//     channel_by_key   key id -> channel, for those bindings that name one
//     unbound_keys     registry keys with no entry in channel_by_key
//     filled only when the registry is available; the source is always the log
//
//   CohortKeys: the actor keys the newcomer audit holds a first attempt for,
//     or none when there is no audit, or it is not activated or has stopped.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvel {

struct ProtectedPolicySnapshot {
  std::vector<std::string> patterns;
  std::optional<std::string> digest;  // digest_text of the BLAKE3 hash of the whole text
  bool configured = false;
  bool readable = false;
  bool operator==(const ProtectedPolicySnapshot&) const = default;
};

// Where the attribution of keys to operators came from; the report names it.
enum class AttributionSource { DurableLog, KeysFile };

struct ConcentrationAttribution {
  // Empty when built; the report may memoize signer attributions in it.
  mutable std::unordered_map<std::string, std::optional<std::string>> memo;
  std::map<std::string, std::string> operator_by_key;
  std::map<std::string, std::string> channel_by_key;
  std::set<std::string> unbound_keys;
  bool bindings_configured = false;
  bool bindings_available = false;
  AttributionSource attribution_source = AttributionSource::DurableLog;
};

// "durable_log" or "keys_file".
inline const char* attribution_source_name(AttributionSource s) {
  return s == AttributionSource::DurableLog ? "durable_log" : "keys_file";
}

using CohortKeys = std::set<std::string>;

}  // namespace orvel
