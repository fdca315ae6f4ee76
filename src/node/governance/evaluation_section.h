// The frame shared by the view document's three evaluation sections
// ("concentration", "new_actor_review_outcomes", "newcomer_harm"): each is
// one JSON object value (keys sorted at every level) with its own
// "format_version", a "tripwire_status" ("indeterminate" when the section
// could not complete and saw no breach), "evaluation_complete", "semantics",
// and an InputDescriptor per operator-supplied input:
//
//   {"available":true,"configured":true,"snapshot_hash":"1e-…"}
//
// Shares are basis points: floor(part × 10000 ÷ whole), 0 for an empty whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

using EvaluationSection = nlohmann::json;

// floor(part × 10000 ÷ whole) in 128 bits; 0 when whole is 0.
uint64_t share_basis_points(uint64_t part, uint64_t whole);

// digest_text of the BLAKE3 hash of `bytes`: "1e-" and 64 lower-case hex digits.
std::string input_snapshot_hash(std::string_view bytes);

nlohmann::json input_descriptor(bool configured, bool available, const std::optional<std::string>& snapshot_hash);

}  // namespace orvel
