// The concentration section of the view document: does any one operator
// (the owner the log's key bindings name) hold more than 100 agent keys, or
// move more than 1% (100 basis points, strictly greater) of the current
// branches or of the updates to protected refs? Every branch and protected
// update is attributed through the bindings; what cannot be attributed is
// counted as unknown or ambiguous, and the status is "observed",
// "not_observed" (only when everything was attributed and the policy file
// was read) or "indeterminate".
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "oplog/trusted_keys.h"
#include "sequencer/tallies.h"
#include "view/materialized_view.h"

namespace orvel {

// Who the log says runs each key of the trusted-keys file.
struct AttributionInputs {
  std::map<std::string, std::set<std::string>> key_operators;  // key id -> operators of its bindings
  std::map<std::string, std::set<std::string>> key_channels;   // key id -> channels of its bindings
  std::set<std::string> unbound_keys;  // population keys without a channel
  bool configured = true;
  bool available = true;
  std::string source = "durable_log";  // or "keys_file"
};

// The population (every key id of the registry) attributed through every
// binding of the view, revoked ones included.
AttributionInputs attribution_inputs(const KeyRegistry& registry, const MaterializedView& view);

// The protected-refs file as read for one report (the view document reads
// it; see read_protected_policy in the platform API).
struct ProtectedPolicyInput {
  bool configured = false;
  bool available = false;
  std::optional<std::string> snapshot_hash;
  std::vector<std::string> patterns;
};


struct Attribution {
  enum class Kind { Operator, Unknown, Ambiguous };
  Kind kind = Kind::Unknown;
  std::string name;  // the operator, for Kind::Operator
  bool operator==(const Attribution&) const = default;
};

Attribution operator_of_signer(const AttributionInputs& inputs, std::string_view channel,
                               const std::optional<std::string>& key_id);
Attribution attribute_mover(const AttributionInputs& inputs, const RefMove& mover);

// Whether a protected-refs pattern matches a ref name ("x*" is a prefix test).
bool protected_pattern_matches(std::string_view pattern, std::string_view name);

// The binding snapshot: key -> sorted channels (unbound keys with []), as
// compact JSON; and its digest text.
std::string binding_snapshot_text(const AttributionInputs& inputs);

nlohmann::json report_concentration(const ConcentrationTally& tally, const AttributionInputs& inputs,
                                    const ProtectedPolicyInput& policy);

}  // namespace orvel
