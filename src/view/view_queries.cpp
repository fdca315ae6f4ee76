/*
 * Answers questions about reviews and key bindings by scanning the records it is given. Verdicts
 * and slashes are keyed by channel while approvals count once per operator, so the counting
 * functions first reduce channels to operators and collect those in sets. Archived reviews take
 * their own branches, which rely on the stored approval result instead of the verdicts.
 * check_landing_authorization ties the rest together: it finds the review, compares ref and
 * commit, turns the seq of each counted approval into the key live at that seq, and compares those
 * keys with the claimed ones.
 */
#include "view/view_queries.h"

#include <limits>
#include <set>

#include "oplog/channel.h"
#include "view/message_text.h"

namespace orvel {

namespace {

using OperatorSet = std::set<std::string_view>;

// Distinct operators among the channels of the review's slashes.
OperatorSet slashed_operators(const ReviewRecord& review) {
  // The set stores views, not copies, so it is usable only while the channel strings of the review
  // stay alive and unchanged.
  OperatorSet ops;
  for (const auto& [channel, reason] : review.slashes) ops.insert(operator_of_channel(channel));
  return ops;
}

// Both ends follow the log order: a key bound at 5 and revoked at 9 is live at seqs 5 to 8, and no
// longer at 9 itself.
bool live_at(const KeyBinding& b, uint64_t seq) {
  return b.bound_at <= seq && (!b.revocation || b.revocation->revoked_at > seq);
}

ViewError review_error(std::string message) { return ViewError::review(std::move(message)); }

// Order counts as well as content: the same hashes in another order do not match.
bool equal_hash_lists(const std::vector<ContentHash>& a, const std::vector<ContentHash>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> reviewers_with_verdict(const ReviewRecord& review,
                                                                     bool exclude_slashed) {
  std::vector<std::pair<std::string, uint64_t>> out;
  OperatorSet slashed;
  if (exclude_slashed) slashed = slashed_operators(review);
  // Operators of every approval at an earlier position, excluded ones included.
  OperatorSet approved_before;
  // A verdict other than Approve is skipped before its operator is recorded, so it does not hide a
  // later approving channel. If a/1 rejects and a/2 approves at seq 6, the result holds a/2 with
  // 6; if a/1 had approved at 4, it would hold a/1 with 4 instead.
  for (const auto& [channel, standing] : review.verdicts) {
    if (standing.verdict != Verdict::Approve) continue;
    std::string_view op = operator_of_channel(channel);
    bool seen = !approved_before.insert(op).second;
    // The test is by operator, so a slash on one channel drops the approvals of all channels that
    // share its operator.
    if (exclude_slashed && slashed.count(op)) continue;
    if (seen) continue;
    out.emplace_back(channel, standing.seq);
  }
  return out;
}

uint64_t approving_operator_count(const ReviewRecord& review) {
  OperatorSet ops;
  for (const auto& [channel, standing] : review.verdicts)
    if (standing.verdict == Verdict::Approve) ops.insert(operator_of_channel(channel));
  return ops.size();
}

bool review_map_has_operator(const ReviewRecord& review, std::string_view channel) {
  std::string_view op = operator_of_channel(channel);
  for (const auto& [slashed, reason] : review.slashes)
    if (operator_of_channel(slashed) == op) return true;
  return false;
}

std::optional<uint64_t> standing_approval_seq(const ReviewRecord& review, std::string_view channel) {
  // The verdict must belong to this exact channel; an approval from another channel of the same
  // operator does not stand in for it. The slash test below is wider and works by operator.
  auto it = review.verdicts.find(std::string(channel));
  if (it == review.verdicts.end() || it->second.verdict != Verdict::Approve) return std::nullopt;
  if (review_map_has_operator(review, channel)) return std::nullopt;
  return it->second.seq;
}

uint64_t approval_weight(const ReviewRecord& review) {
  if (!review.archived) return reviewers_with_verdict(review, true).size();
  uint64_t approvals = review.archived->approvals;
  uint64_t slashed = slashed_operators(review).size();
  // The comparison comes first because the subtraction is unsigned: 3 approvals and 1 slashed
  // operator give 2, while 1 approval and 2 slashed operators give 0 instead of wrapping to a huge
  // weight.
  return slashed >= approvals ? 0 : approvals - slashed;
}

bool review_is_approved(const ReviewRecord& review) {
  if (review.archived) return review.archived->approved && approval_weight(review) != 0;
  if (review.reviewers.empty() || review.verdicts.empty()) return false;
  // Slashed reviewers need a verdict here too. This pass also guarantees that the unchecked find
  // in the next loop hits an entry for each listed reviewer.
  for (const std::string& r : review.reviewers)
    if (!review.verdicts.count(r)) return false;
  bool any_remaining = false;
  for (const std::string& r : review.reviewers) {
    // Slashes are matched by exact channel here, not by operator. With reviewers a/1 and b/1, a
    // slashed a/1 that rejected is ignored and an approving b/1 carries the review; if both are
    // slashed, nobody remains and the result is false.
    if (review.slashes.count(r)) continue;
    any_remaining = true;
    if (review.verdicts.find(r)->second.verdict != Verdict::Approve) return false;
  }
  return any_remaining;
}

bool review_is_complete(const ReviewRecord& review) {
  if (review.archived) return true;
  // Without this test a review with no reviewers would pass the loop below and count as complete.
  if (review.reviewers.empty()) return false;
  for (const std::string& r : review.reviewers)
    if (!review.verdicts.count(r)) return false;
  return true;
}

Result<ContentHash, std::string> key_bound_at_seq(const MaterializedView& view, std::string_view channel,
                                                  uint64_t seq) {
  // The channel index lists, in key order, exactly the bindings whose channel
  // equals `channel`, so walking it visits the matches of a walk over every
  // binding in the same order.
  const auto* keys = view.keys_bound_to_channel(channel);
  if (view.bindings.empty() || !keys || keys->empty())
    return Err(message_text("the log binds no key to ", channel));
  const std::string* found = nullptr;
  for (const std::string& key_text : *keys) {
    // The lookup is dereferenced unchecked, so the channel index must never list a key that has no
    // entry in bindings.
    const KeyBinding& b = view.bindings.find(key_text)->second;
    if (!live_at(b, seq)) continue;
    // A second live key is an error rather than a choice between the two, so the scan goes on
    // after the first match to find out.
    if (found) return Err(message_text("the log binds more than one live key to ", channel, " at seq ", seq));
    found = &key_text;
  }
  if (!found)
    return Err(message_text("no key the log binds to ", channel, " was live at seq ", seq,
                            "; that reviewer needs a fresh key and a fresh verdict"));
  std::optional<ContentHash> key = parse_digest_text(*found);
  if (!key) return Err(message_text("binding for ", channel, " holds an unreadable key id ", *found));
  return std::move(*key);
}

// Checks run from the review's identity to its approvals, and the first failure is returned. Each
// basis fills `produced` with the keys the log supports, and one comparison at the end covers all
// of them.
Status<ViewError> check_landing_authorization(const MaterializedView& view, std::string_view review_id,
                                              std::string_view name, const ContentHash& commit,
                                              const Authorization& authorization) {
  auto it = view.reviews.find(std::string(review_id));
  if (it == view.reviews.end()) return Err(review_error(message_text("no such review ", review_id)));
  const ReviewRecord& review = it->second;
  // This precedes the approval checks because they read verdicts, which an archived review no
  // longer has.
  if (review.archived)
    return Err(review_error(message_text(
        "review ", review_id,
        " is archived and its verdicts are gone, so the authorization this landing claims cannot be checked")));
  if (!review.target_ref || *review.target_ref != name)
    return Err(review_error(message_text("review ", review_id, " proposes to land on ",
                                         review.target_ref ? std::string_view(*review.target_ref) : "no ref",
                                         ", not ", name)));
  if (!(review.target == commit))
    return Err(review_error(message_text("review ", review_id, " names commit ", digest_text(review.target),
                                         ", not ", digest_text(commit))));

  std::vector<ContentHash> produced;
  // Nothing is added to `produced` on this branch, so an owner-landed authorization passes only
  // with an empty approver list.
  if (const auto* landed = std::get_if<BasisOwnerLanded>(&authorization.basis)) {
    if (landed->owner.empty()) return Err(review_error("an owner-landed authorization must name the owner"));
  } else if (const auto* approved = std::get_if<BasisOwnerApproved>(&authorization.basis)) {
    std::optional<uint64_t> seq = standing_approval_seq(review, approved->owner);
    if (!seq)
      return Err(review_error(
          message_text(approved->owner, " has no standing approval on review ", review_id)));
    // The key is looked up at the seq of the approval, not at the present, so revoking it later
    // does not undo an approval it already gave.
    Result<ContentHash, std::string> key = key_bound_at_seq(view, approved->owner, *seq);
    if (!key) return Err(review_error(std::move(key.error())));
    produced.push_back(std::move(*key));
  } else {
    const auto& weight_basis = std::get<BasisApprovalWeight>(authorization.basis);
    // A threshold of 0 would be met by a review that nobody approved.
    if (weight_basis.required == 0)
      return Err(review_error("an approval-weight authorization must state a nonzero threshold"));
    uint64_t weight = approval_weight(review);
    // The weight is clamped to the 32-bit maximum before the comparisons; a plain cast would wrap
    // a larger weight to a small number.
    uint32_t capped = weight > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                     : static_cast<uint32_t>(weight);
    // The claim must equal the weight, not merely stay below it: with a weight of 2, a claimed 3
    // or 1 fails here, and a claimed 2 with a threshold of 3 fails at the next test.
    if (weight_basis.met != capped)
      return Err(review_error(message_text("review ", review_id, " carries approval weight ", capped,
                                           ", not the claimed ", weight_basis.met)));
    if (weight_basis.required > capped)
      return Err(review_error(message_text("approval weight ", weight_basis.met, " is below the ",
                                           weight_basis.required, " this authorization claims to satisfy")));
    // Keys are appended in the order reviewers_with_verdict returns their channels, and the
    // claimed approvers must be listed in that same order.
    for (const auto& [channel, seq] : reviewers_with_verdict(review, true)) {
      Result<ContentHash, std::string> key = key_bound_at_seq(view, channel, seq);
      if (!key) return Err(review_error(std::move(key.error())));
      produced.push_back(std::move(*key));
    }
  }
  if (!equal_hash_lists(authorization.approvers, produced))
    return Err(review_error(message_text("authorization on review ", review_id, " lists ",
                                         authorization.approvers.size(),
                                         " approvers where the log's own bindings produce ", produced.size())));
  return Ok{};
}

ViewError key_not_bound_error(const ContentHash& key) {
  return ViewError::text(ViewError::Kind::Identity, message_text("key ", digest_text(key), " is not bound"));
}

// One side being absent counts as a mismatch: expecting no head while one exists fails, and so
// does expecting a head when there is none.
Status<ViewError> compare_head(const ContentHash* current, const std::optional<ContentHash>& expected,
                               std::string_view target) {
  if (!current && !expected) return Ok{};
  if (current && expected && *current == *expected) return Ok{};
  return Err(ViewError::stale_head(std::string(target), expected,
                                   current ? std::optional<ContentHash>(*current) : std::nullopt));
}

Status<ViewError> compare_head(const std::optional<ContentHash>& current, const std::optional<ContentHash>& expected,
                               std::string_view target) {
  return compare_head(current ? &*current : nullptr, expected, target);
}

bool operator_has_live_key(const MaterializedView& view, std::string_view op) {
  // A null list and an empty list both mean that the operator has no live key.
  const auto* live = view.live_keys_of_operator(op);
  return live && !live->empty();
}

}  // namespace orvel
