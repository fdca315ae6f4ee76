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
//     operators_by_key key id -> every operator a binding of the log names for
//                      it (more than one makes the key ambiguous)
//     channels_by_key  key id -> the channels those bindings name
//     unbound_keys     registry keys with no entry in channels_by_key
//     filled only when the registry is available; the source is always the log
//
//   CohortKeys: the actor keys the newcomer audit holds a first attempt for,
//     or none when there is no audit, or it is not activated or has stopped.
//
//   ReviewAdjudicationFile: the review adjudications file read and checked
//     before any lock is taken, as far as it can be without the view; the
//     review ids are checked against the view under "view lock".
#pragma once

#include <cstdint>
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
  std::map<std::string, std::set<std::string>> operators_by_key;
  std::map<std::string, std::set<std::string>> channels_by_key;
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

enum class ReviewClassification : uint8_t { Valid, Invalid, Slop, Unclear };

struct ReviewAdjudicationLine {
  uint64_t number = 0;  // the physical line, from 1
  std::string review_id;
  ReviewClassification classification = ReviewClassification::Valid;
};

struct ReviewAdjudicationFile {
  bool configured = false;
  // The first problem found without the view (a read, UTF-8, JSON or field
  // error), with its message; `lines` holds only the lines before it.
  std::optional<std::string> error;
  std::optional<std::string> snapshot_hash;  // of the bytes read
  std::vector<ReviewAdjudicationLine> lines;
};

}  // namespace orvel
