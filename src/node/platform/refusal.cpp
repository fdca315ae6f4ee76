/*
 * Builds refusals, writes them as JSON text and reads that text back. The builders go through
 * make_refusal, which turns the enum code into its wire name, so a Refusal carries only text from
 * then on. refusal_body and refusal_from_text are the two ends of the wire form, and
 * explain_apply_error is the entry for errors raised by the view, pairing each kind with a code
 * and a hint.
 */
#include "node/platform/refusal.h"

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "oplog/content_hash.h"
#include "view/view_error.h"

namespace orvel {

namespace {

// Indexed by the enum's value, so the order must match RefusalCode: StaleHead is 10 and finds
// "stale_head". Two names swapped would still compile and send the wrong code, and a name left out
// would leave an empty one at the end.
constexpr std::array<std::string_view, kRefusalCodeCount> kCodeNames = {
    "unknown_key",         "malformed_op",        "malformed_request",   "reviewer_mismatch",
    "channel_not_owned",   "node_only",           "assignment_required", "protected_ref",
    "review_required",     "ref_undeletable",     "stale_head",          "review_state",
    "provenance_state",    "change_state",        "workspace_state",     "identity_state",
    "vouch_state",         "witness_state",       "policy_unavailable",  "log_evicted",
    "duplicate_submission", "scope_required",     "foreign_scope",       "stale_scope",
    "quota_exceeded",      "bad_signature",       "unclassified",
};
// Holds the count to the enum and Unclassified to the last place, which the fallback in
// refusal_code_name relies on. A code added without raising the count stops the build; the names
// themselves are not checked.
static_assert(static_cast<size_t>(RefusalCode::Unclassified) + 1 == kRefusalCodeCount);

// This and the hints below become the `next` text of the refusals made by explain_apply_error.
constexpr std::string_view kStaleHeadHint =
    "re-read GET /api/view for the current value, rebase your intent on it, and resubmit with the "
    "new prev";
constexpr std::string_view kDecodeHint =
    "serialize the op with the same ViewOp version the node runs; see GET /llms.txt";
constexpr std::string_view kReviewHint =
    "read GET /api/view `reviews` for this id's current state; a review that is already assigned, "
    "complete, or archived does not accept the op you sent";
constexpr std::string_view kProvenanceHint = "resubmit with a non-empty subject and kind";
constexpr std::string_view kChangeHint =
    "read GET /api/view `changes` for the current owner, workspace and revision; use a new change "
    "id or checkpoint from the reported revision";
constexpr std::string_view kIdentityHint =
    "not a retry: a key belongs to one operator for its lifetime and a revoked key is never "
    "rebindable, so bind a fresh key instead";
constexpr std::string_view kVouchHint =
    "read `vouches` in GET /api/view; both ends need an unrevoked key binding, and an edge that "
    "already stands is withdrawn rather than repeated";
constexpr std::string_view kWitnessHint =
    "read `witnessed` and `snapshot` in GET /api/view: a witness cosigns the latest ref-state "
    "attestation and no other, so re-read the snapshot and sign that one";
constexpr std::string_view kInternalHint =
    "retry once; if it persists the node has a problem the client cannot fix";

// A member of another type counts as absent, so {"code":7} has no code. Testing the type first
// also keeps get from throwing.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view refusal_code_name(RefusalCode code) {
  size_t i = static_cast<size_t>(code);
  // A value outside the enum, possible through a cast, is named "unclassified" instead of reading
  // past the table.
  return i < kRefusalCodeCount ? kCodeNames[i] : kCodeNames.back();
}

std::optional<RefusalCode> refusal_code_from_name(std::string_view name) {
  for (size_t i = 0; i < kRefusalCodeCount; ++i) {
    // The match is exact, case included; the position found is the enum value.
    if (kCodeNames[i] == name) return static_cast<RefusalCode>(i);
  }
  return std::nullopt;
}

Refusal make_refusal(RefusalCode code, std::string message, std::string hint) {
  // The two empty values are `expected` and `actual`; a caller that has them sets them on the
  // returned refusal.
  return Refusal{std::string(refusal_code_name(code)), std::move(message), std::move(hint),
                 std::nullopt, std::nullopt};
}

Refusal refusal_with_text(RefusalCode code, std::string_view message, std::string_view hint) {
  return make_refusal(code, std::string(message), std::string(hint));
}

Refusal unclassified_refusal(std::string text) {
  return make_refusal(RefusalCode::Unclassified, std::move(text), std::string(kUnclassifiedHint));
}

nlohmann::json refusal_json(const Refusal& refusal) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = refusal.code;
  j["error"] = refusal.error;
  j["next"] = refusal.next;
  // An absent value leaves its key out instead of writing null. The order of assignment does not
  // matter, since nlohmann::json keeps object keys sorted.
  if (refusal.expected) j["expected"] = *refusal.expected;
  if (refusal.actual) j["actual"] = *refusal.actual;
  return j;
}

std::string refusal_body(const Refusal& refusal) {
  // A text that is not UTF-8 is written with U+FFFD in place of its bad bytes
  // rather than failing: a refusal must always reach its client.
  return json_text(refusal_json(refusal));
}

Refusal refusal_from_text(std::string_view text) {
  // With exceptions off, text that is not JSON gives a discarded value instead of throwing, which
  // the next test catches along with valid JSON that is no object, such as a bare array.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return unclassified_refusal(std::string(text));
  std::optional<std::string> code = string_member(j, "code");
  std::optional<std::string> error = string_member(j, "error");
  std::optional<std::string> next = string_member(j, "next");
  // One missing required member is enough to keep the whole text as the error, so nothing the
  // sender wrote is lost.
  if (!code || !error || !next) return unclassified_refusal(std::string(text));
  // The code is not looked up in the table, so a name this node does not know survives the round
  // trip. `expected` and `actual` are optional here: one that is not a string is dropped without
  // rejecting the rest.
  return Refusal{std::move(*code), std::move(*error), std::move(*next), string_member(j, "expected"),
                 string_member(j, "actual")};
}

Refusal explain_apply_error(const ViewError& error) {
  using K = ViewError::Kind;
  // Every kind is listed and there is no default, so a compiler that checks enum switches can
  // point out a kind added later.
  switch (error.kind) {
    case K::StaleHead: {
      Refusal r = make_refusal(RefusalCode::StaleHead, "compare-and-swap failed on " + error.target,
                               std::string(kStaleHeadHint));
      // Each digest is set only if the error carries it, so a refusal may have one without the
      // other.
      if (error.expected) r.expected = digest_text(*error.expected);
      if (error.actual) r.actual = digest_text(*error.actual);
      return r;
    }
    case K::Decode:
      return make_refusal(RefusalCode::MalformedOp, "decode failed: " + error.message,
                          std::string(kDecodeHint));
    case K::Review:
      return refusal_with_text(RefusalCode::ReviewState, error.message, kReviewHint);
    case K::Provenance:
      return refusal_with_text(RefusalCode::ProvenanceState, error.message, kProvenanceHint);
    case K::Change:
      return refusal_with_text(RefusalCode::ChangeState, error.message, kChangeHint);
    case K::Identity:
      return refusal_with_text(RefusalCode::IdentityState, error.message, kIdentityHint);
    case K::Vouch:
      return refusal_with_text(RefusalCode::VouchState, error.message, kVouchHint);
    case K::Witness:
      return refusal_with_text(RefusalCode::WitnessState, error.message, kWitnessHint);
    // These kinds have no code of their own and leave the switch for the general answer below.
    case K::Log:
    case K::Store:
    case K::Check:
    case K::Snapshot:
    case K::Resolution:
      break;
  }
  // Uses the error's debug text, and a hint to retry once in place of the kUnclassifiedHint that
  // unclassified_refusal gives under the same code.
  return make_refusal(RefusalCode::Unclassified, error.debug(), std::string(kInternalHint));
}

}  // namespace orvel
