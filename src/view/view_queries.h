// Read-only questions asked of a MaterializedView: approvals, approval weight,
// keys bound to a channel at a seq, landing authorizations, heads.
//
// Terms shared by the queries:
//   - the operator of a channel is operator_of_channel (text before the first '/');
//   - an approval is a verdicts entry whose verdict is Approve;
//   - an operator is slashed on a review when some channel in its `slashes` has
//     that operator;
//   - a binding is live at seq S when bound_at <= S and it has no revocation or
//     was revoked after S.
// None of them changes anything; callers hold the view lock or own the view.
// Texts in the errors reach clients word for word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "view/materialized_view.h"
#include "view/signed_payloads.h"
#include "view/view_error.h"

namespace orvel {

// One (channel, verdict seq) per approving operator: its first approving channel
// in byte order. With exclude_slashed, operators slashed on the review are left
// out (an excluded approval still hides later channels of its operator).
std::vector<std::pair<std::string, uint64_t>> reviewers_with_verdict(const ReviewRecord& review,
                                                                     bool exclude_slashed);

// Distinct approving operators, slashes disregarded.
uint64_t approving_operator_count(const ReviewRecord& review);

// True when the channel's operator is slashed on the review.
bool review_map_has_operator(const ReviewRecord& review, std::string_view channel);

// The seq of the channel's own Approve verdict, unless its operator is slashed.
std::optional<uint64_t> standing_approval_seq(const ReviewRecord& review, std::string_view channel);

// Live: distinct unslashed approving operators. Archived: the approvals kept at
// archiving minus the distinct slashed operators, never below 0.
uint64_t approval_weight(const ReviewRecord& review);

// Archived: approved at archiving and weight still above 0. Live: every listed
// reviewer has a verdict, and every listed reviewer not itself slashed approves,
// and at least one such reviewer remains.
bool review_is_approved(const ReviewRecord& review);

// Archived, or has reviewers and a verdict from each of them.
bool review_is_complete(const ReviewRecord& review);

// The key the log bound to `channel` that was live at `seq`, or the message
// explaining why there is not exactly one. Bindings without a channel never count.
Result<ContentHash, std::string> key_bound_at_seq(const MaterializedView& view, std::string_view channel,
                                                  uint64_t seq);

// The rule of a Submit: the authorization must be exactly what the log proves
// for the cited review, ref and commit. Failures are Review errors.
Status<ViewError> check_landing_authorization(const MaterializedView& view, std::string_view review_id,
                                              std::string_view name, const ContentHash& commit,
                                              const Authorization& authorization);

// Identity("key {digest text} is not bound").
ViewError key_not_bound_error(const ContentHash& key);

// Compare-and-swap of a head: success when both are absent or both present and
// equal; otherwise StaleHead {target, expected, actual = current}.
Status<ViewError> compare_head(const std::optional<ContentHash>& current, const std::optional<ContentHash>& expected,
                               std::string_view target);
// The same, with the current head as a pointer into the view (null: absent).
Status<ViewError> compare_head(const ContentHash* current, const std::optional<ContentHash>& expected,
                               std::string_view target);

// Whether some binding of `op` carries no revocation (its channel does not matter).
bool operator_has_live_key(const MaterializedView& view, std::string_view op);

}  // namespace orvel
