/*
 * Measures how far agent keys, branches and protected updates are concentrated in single
 * operators, and builds the JSON section that reports it. attribution_inputs turns registry and
 * bindings into per-key sets of operators and channels; attribute_mover uses them to credit a
 * tallied move to one operator, or to call it unknown or ambiguous. report_concentration adds up
 * the results, tests each operator against the limits and derives the status. Whatever lacks a
 * single clear operator goes into separate counters, and those keep the status from reading
 * "not_observed".
 */
#include "node/governance/concentration_report.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"
#include "node/governance/evaluation_section.h"
#include "node/governance/operator_files.h"

namespace orvel {
namespace {

using Json = nlohmann::json;

// The comparison is strict, so 100 keys pass and 101 trip.
constexpr uint64_t kMaxAgentKeys = 100;
constexpr uint64_t kMaxShareBasisPoints = 100;

struct OperatorTally {
  uint64_t agent_keys = 0;
  uint64_t active_branches = 0;
  uint64_t protected_updates = 0;
};

// Aborts in builds with NDEBUG too, where assert would vanish.
void must(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 32) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Null means not measured, which a reader must be able to tell from a measured zero.
Json number_or_null(bool available, uint64_t value) { return available ? Json(value) : Json(nullptr); }

}  // namespace

AttributionInputs attribution_inputs(const KeyRegistry& registry, const MaterializedView& view) {
  AttributionInputs inputs;
  std::set<std::string> population;
  for (const auto& [key, names] : registry.names_of_key_id) population.insert(key);
  population.insert(registry.unnamed_key_ids.begin(), registry.unnamed_key_ids.end());
  for (const auto& [key, binding] : view.bindings) {
    // Bindings of keys outside the registry are dropped, so a key known to the log alone counts
    // nowhere, not even as unbound.
    if (!population.count(key)) continue;
    // The set absorbs repeated bindings; two different operators make the key ambiguous later. A
    // binding without a channel still records its operator, so a key can count toward that
    // operator and be unbound as well.
    inputs.key_operators[key].insert(binding.operator_);
    if (binding.channel) inputs.key_channels[key].insert(*binding.channel);
  }
  for (const std::string& key : population) {
    if (!inputs.key_channels.count(key)) inputs.unbound_keys.insert(key);
  }
  return inputs;
}

Attribution operator_of_signer(const AttributionInputs& inputs, std::string_view channel,
                               const std::optional<std::string>& key_id) {
  if (!key_id) return {};
  auto channels = inputs.key_channels.find(*key_id);
  // A signer counts only on a channel its bindings name. Operators are kept per key, not per
  // channel, so a key bound to two operators on two channels is Ambiguous on both.
  if (channels == inputs.key_channels.end() || !channels->second.count(std::string(channel))) return {};
  auto operators = inputs.key_operators.find(*key_id);
  if (operators == inputs.key_operators.end() || operators->second.empty()) return {};
  if (operators->second.size() > 1) return {Attribution::Kind::Ambiguous, {}};
  must(operators->second.size() == 1, "one operator");
  return {Attribution::Kind::Operator, *operators->second.begin()};
}

Attribution attribute_mover(const AttributionInputs& inputs, const RefMove& mover) {
  Attribution own = operator_of_signer(inputs, mover.channel, mover.key_id);
  // An ambiguous signature is final too; the requesters are consulted only when the signer is
  // Unknown.
  if (own.kind != Attribution::Kind::Unknown) return own;
  if (mover.landed_requesters.empty()) return {};
  std::set<std::string> operators;
  bool any_unknown = false;
  for (const Requester& requester : mover.landed_requesters) {
    Attribution a = operator_of_signer(inputs, requester.channel, requester.key_id);
    if (a.kind == Attribution::Kind::Ambiguous) return a;
    if (a.kind == Attribution::Kind::Unknown) any_unknown = true;
    else operators.insert(a.name);
  }
  // A partly known list is not credited to its known part: one requester of a known operator plus
  // one unknown gives Ambiguous, while two unknown ones give Unknown.
  if (any_unknown) return operators.empty() ? Attribution{} : Attribution{Attribution::Kind::Ambiguous, {}};
  if (operators.size() > 1) return {Attribution::Kind::Ambiguous, {}};
  // Holds because the list is not empty and each requester left at this point has added a name;
  // more than one name has already returned.
  must(operators.size() == 1, "one requester operator");
  return {Attribution::Kind::Operator, *operators.begin()};
}

bool protected_pattern_matches(std::string_view pattern, std::string_view name) {
  // Only a final '*' is special: "refs/heads/rel*" matches "refs/heads/release", a lone "*"
  // matches every name, and a '*' elsewhere is compared literally.
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// This text is hashed, so equal bindings must give equal bytes: map and set keep keys and channels
// sorted, and no whitespace is written, as in {"k1":["a","b"],"k2":[]}.
std::string binding_snapshot_text(const AttributionInputs& inputs) {
  std::map<std::string, std::set<std::string>> snapshot = inputs.key_channels;
  for (const std::string& key : inputs.unbound_keys) snapshot.emplace(key, std::set<std::string>{});
  std::string out = "{";
  bool first = true;
  for (const auto& [key, channels] : snapshot) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":[";
    bool first_channel = true;
    for (const std::string& channel : channels) {
      if (!first_channel) out += ',';
      first_channel = false;
      append_json_string(out, channel);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Json report_concentration(const ConcentrationTally& tally, const AttributionInputs& inputs,
                          const ProtectedPolicyInput& policy) {
  std::map<std::string, OperatorTally> operators;
  uint64_t ambiguous_agent_keys = 0;
  // A key with two operators is credited to neither. operator[] creates entries on first use here
  // and below, so an operator with branches but no keys still appears in the report.
  for (const auto& [key, ops] : inputs.key_operators) {
    if (ops.size() == 1) ++operators[*ops.begin()].agent_keys;
    else if (ops.size() > 1) ++ambiguous_agent_keys;
  }

  uint64_t unknown_branches = 0, ambiguous_branches = 0;
  for (const auto& [ref, mover] : tally.branch_movers) {
    Attribution a = attribute_mover(inputs, mover);
    if (a.kind == Attribution::Kind::Operator) ++operators[a.name].active_branches;
    else if (a.kind == Attribution::Kind::Unknown) ++unknown_branches;
    else ++ambiguous_branches;
  }
  const uint64_t total_branches = tally.branch_movers.size();

  uint64_t total_protected = 0, unknown_protected = 0, ambiguous_protected = 0;
  if (policy.available) {
    for (const auto& [ref, movers] : tally.update_movers) {
      bool matched = false;
      // The first match is enough: a ref covered by two patterns must not have its updates counted
      // twice.
      for (const std::string& pattern : policy.patterns) {
        if (protected_pattern_matches(pattern, ref)) {
          matched = true;
          break;
        }
      }
      if (!matched) continue;
      for (const auto& [mover, count] : movers) {
        total_protected += count;
        Attribution a = attribute_mover(inputs, mover);
        if (a.kind == Attribution::Kind::Operator) operators[a.name].protected_updates += count;
        else if (a.kind == Attribution::Kind::Unknown) unknown_protected += count;
        else ambiguous_protected += count;
      }
    }
  }

  bool observed = false;
  Json operator_objects = Json::object();
  for (const auto& [name, t] : operators) {
    const bool keys_trip = t.agent_keys > kMaxAgentKeys;
    // At a limit of 100 basis points the share is too large exactly when 100 * part > total, with
    // no rounding: of 300 branches, 3 give 300 > 300 and do not trip, while 4 do. The 128-bit
    // product cannot overflow from 64-bit counts.
    const bool branch_trip =
        total_branches != 0 && static_cast<unsigned __int128>(kMaxShareBasisPoints) * t.active_branches > total_branches;
    // Stays null when the policy was not available. The is_boolean test below is needed because
    // get<bool> throws on null.
    Json protected_trip = nullptr;
    if (policy.available) {
      protected_trip = total_protected != 0 && static_cast<unsigned __int128>(kMaxShareBasisPoints) *
                                                       t.protected_updates >
                                                   total_protected;
    }
    observed = observed || keys_trip || branch_trip || (protected_trip.is_boolean() && protected_trip.get<bool>());
    Json o = Json::object();
    o["active_branch_share_basis_points"] = share_basis_points(t.active_branches, total_branches);
    o["active_branches"] = t.active_branches;
    o["agent_keys"] = t.agent_keys;
    o["protected_update_share_basis_points"] =
        number_or_null(policy.available, share_basis_points(t.protected_updates, total_protected));
    o["protected_updates"] = number_or_null(policy.available, t.protected_updates);
    o["tripwires"] = {{"active_branch_share", branch_trip}, {"agent_keys", keys_trip},
                      {"protected_update_share", protected_trip}};
    operator_objects[name] = std::move(o);
  }

  const bool complete = inputs.unbound_keys.empty() && ambiguous_agent_keys == 0 && unknown_branches == 0 &&
                        ambiguous_branches == 0 && policy.available && unknown_protected == 0 &&
                        ambiguous_protected == 0;
  // A tripped limit wins over an incomplete evaluation: the totals already include unattributed
  // branches and updates, so attributing more of them could only raise an operator's share. With
  // nothing tripped, one unattributed item is enough for "indeterminate".
  const char* status = observed ? "observed" : complete ? "not_observed" : "indeterminate";

  // Each branch fell into exactly one of three groups, so the subtraction cannot go below zero;
  // the protected counts work the same way.
  const uint64_t attributed_branches = total_branches - unknown_branches - ambiguous_branches;
  const uint64_t attributed_protected = total_protected - unknown_protected - ambiguous_protected;
  const bool p = policy.available;
  Json totals = Json::object();
  totals["active_branch_attribution_coverage_basis_points"] = share_basis_points(attributed_branches, total_branches);
  totals["active_branches"] = total_branches;
  totals["ambiguous_active_branches"] = ambiguous_branches;
  totals["ambiguous_agent_keys"] = ambiguous_agent_keys;
  totals["ambiguous_protected_updates"] = number_or_null(p, ambiguous_protected);
  totals["attributed_active_branches"] = attributed_branches;
  totals["attributed_protected_updates"] = number_or_null(p, attributed_protected);
  // Bound means having a channel: a key whose bindings name only operators is counted under
  // unbound_agent_keys instead.
  totals["bound_agent_keys"] = static_cast<uint64_t>(inputs.key_channels.size());
  totals["protected_update_attribution_coverage_basis_points"] =
      number_or_null(p, share_basis_points(attributed_protected, total_protected));
  totals["protected_updates"] = number_or_null(p, total_protected);
  totals["unattributed_active_branches"] = unknown_branches + ambiguous_branches;
  totals["unattributed_protected_updates"] = number_or_null(p, unknown_protected + ambiguous_protected);
  totals["unbound_agent_keys"] = static_cast<uint64_t>(inputs.unbound_keys.size());
  totals["unknown_active_branches"] = unknown_branches;
  totals["unknown_protected_updates"] = number_or_null(p, unknown_protected);

  Json bindings = Json::object();
  bindings["attribution_source"] = inputs.source;
  bindings["available"] = inputs.available;
  bindings["configured"] = inputs.configured;
  bindings["population_source"] = "keys_file";
  // The hash covers keys and their channels but not operators, so a change of operator alone
  // leaves it as it was.
  bindings["snapshot_hash"] = input_snapshot_hash(binding_snapshot_text(inputs));

  Json protected_policy = input_descriptor(policy.configured, policy.available, policy.snapshot_hash);
  protected_policy["classification"] = "current_policy";

  Json section = Json::object();
  // Null keeps a tally without a last sequence number apart from one that ended at 0.
  section["as_of_seq"] = tally.last_seq ? Json(*tally.last_seq) : Json(nullptr);
  section["bindings"] = std::move(bindings);
  section["evaluation_complete"] = complete;
  section["format_version"] = 1;
  section["operators"] = std::move(operator_objects);
  section["protected_policy"] = std::move(protected_policy);
  section["semantics"] = {
      {"active_branches", "current branch refs grouped by last attributable mover, not ownership"},
      {"protected_updates",
       "admitted non-creation ref updates matching the current protected policy, not proof of Git publication or "
       "merge commits"}};
  section["thresholds"] = {{"comparison", "strictly_greater_than"},
                           {"max_agent_keys_per_operator", kMaxAgentKeys},
                           {"max_share_basis_points", kMaxShareBasisPoints}};
  section["totals"] = std::move(totals);
  section["tripwire_observed"] = observed;
  section["tripwire_status"] = status;
  return section;
}

}  // namespace orvel
