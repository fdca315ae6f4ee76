// The actor profile: what a view document holds about one channel, as one
// JSON object (members in key order, as nlohmann's ordered objects write
// them). Keys, changes, reviews and checks match the whole channel; vouches
// match its operator, the part before the first '/'.
//
//   {"changes":{"owned":N},"channel":C,"checks":{"failed":N,"reported":N},
//    "keys":[{"bound_at":N,"key":K,"operator":O,"ops_since_binding":N,"revoked":null|{..}}],
//    "known":B,
//    "reviews":{"approved":N,"assigned":N,"changes_requested":N,"comments":N,
//               "first_verdict_at":N|null,"slashed":N},
//    "vouches":{"given":N,"operator":OP,
//               "received":[{"at":N,"note":T,"reciprocal":B,"voucher":U}]}}
//
// The document is read leniently (lenient_json.h): one without any of the
// sections gives every count 0, both lists empty and known false.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

nlohmann::json build_actor_profile(const nlohmann::json& view, const std::string& channel);

// Stable sorts, ascending by the member `bound_at` / `at` read as a count
// (absent or not a non-negative integer: 0).
void sort_by_bound_at(std::vector<nlohmann::json>& rows);
void sort_by_at(std::vector<nlohmann::json>& rows);

}  // namespace orvel
