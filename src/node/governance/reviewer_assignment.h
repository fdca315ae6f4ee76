// Reviewer assignment: the node draws up to two reviewers for a review opened
// without any, from the operator's pool file, keeping away from the author's
// operator and from every operator within the configured distance of it in
// the conflict graph, and never two reviewers of one operator. The choice is
// recorded as AssignReviewers, signed with the node key on "node/assign".
//
// Pool file: one entry per line, a channel ("ops1/agent-7") or an operator
// ("ops2") used as written; lines trimmed of Unicode white space; empty lines
// and lines starting with '#' skipped; file order kept, repeats kept.
//
//   # reviewers
//   ops1/agent-7
//   ops2
//
// Conflict graph: the same line rules, and every other line is one
// undirected edge between two operators separated by white space:
//
//   ops1 ops2
//   ops2 ops3
//
// Both files are read afresh for every assignment.
//
// On a node with an ACL only the pool entries that may act on the review are
// eligible: those whose channel belongs to somebody holding at least `read`
// on the repository of the review's target ref (on the node, for a review
// without one), by the grants in force at the draw: what the API asks of a
// reviewer who opens the review or posts a verdict on it.
//
// The draw: seed = FNV-1a 64 of the review id XOR the wall clock's
// nanoseconds since the epoch with the lowest bit set (0x9e3779b97f4a7c15
// before the epoch); then a partial Fisher-Yates shuffle of the eligible
// entries driven by xorshift64 (13, 7, 17), which passes over an entry whose
// operator was already drawn, until two are chosen or none remain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/platform/platform_state.h"

namespace orvel {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The operators within `distance` steps of `author_operator` in the graph
// text, the author's operator included; or the first bad line's message.
Result<std::set<std::string>, std::string> reached_operators(std::string_view graph_text,
                                                             std::string_view author_operator, uint64_t distance);

// The generator's starting state for one review at one clock reading.
uint64_t assignment_seed(std::string_view review_id, std::chrono::system_clock::time_point now);

// At most two entries of `eligible` of distinct operators, none of whose
// operator is in `used` (which gains the drawn operators), sorted byte-wise.
std::vector<std::string> draw_reviewers(std::vector<std::string> eligible, uint64_t seed,
                                        std::set<std::string> used);

// Draws and records reviewers for `review_id`, authored on `author_channel`:
// the sorted names the landed AssignReviewers carries, or the message (the
// sequencer's refusal text unchanged when it refused the op).
Result<std::vector<std::string>, std::string> assign_reviewers(const PlatformState& platform,
                                                               std::string_view review_id,
                                                               std::string_view author_channel,
                                                               const WallClock& clock);
Result<std::vector<std::string>, std::string> assign_reviewers(const PlatformState& platform,
                                                               std::string_view review_id,
                                                               std::string_view author_channel);

}  // namespace orvel
