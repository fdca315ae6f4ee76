// Refusal: the one body every refusal of the platform API travels in.
//
// Wire form, the compact JSON of a value object, keys sorted, no white space:
//
//   {"code":"stale_head","error":"compare-and-swap failed on acme/site:refs/heads/main",
//    "expected":"1e-…","next":"re-read GET /api/view …"}
//
// `code`, `error` and `next` are always present; `expected` and `actual` only
// when set (sorted order: actual, code, error, expected, next). The same text
// is the HTTP body of a refused request and the form in which the decider
// hands a refusal back through the sequencer; `refusal_from_text` turns it
// back and never fails: any text that is not such an object (a quota text
// from the sequencer, say) becomes an `unclassified` refusal carrying it.
//
// The record carries no HTTP status: each endpoint chooses its own (the
// submit endpoint answers every decider refusal 400, the log 409 for
// `log_evicted`, the workspace endpoints 409 for `workspace_state`, ...).
//
//   Refusal r = make_refusal(RefusalCode::StaleHead, "compare-and-swap failed on x", "re-read");
//   r.expected = "1e-00…";
//   std::string body = refusal_body(r);
//   assert(refusal_from_text(body) == r);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel {

struct ViewError;

// The closed list of codes; the number is the position, used only inside the
// node. On the wire a code is always its name (refusal_code_name).
enum class RefusalCode : uint8_t {
  UnknownKey,           // unknown_key
  MalformedOp,          // malformed_op
  MalformedRequest,     // malformed_request
  ReviewerMismatch,     // reviewer_mismatch
  ChannelNotOwned,      // channel_not_owned
  NodeOnly,             // node_only
  AssignmentRequired,   // assignment_required
  ProtectedRef,         // protected_ref
  ReviewRequired,       // review_required
  RefUndeletable,       // ref_undeletable
  StaleHead,            // stale_head
  ReviewState,          // review_state
  ProvenanceState,      // provenance_state
  ChangeState,          // change_state
  WorkspaceState,       // workspace_state
  IdentityState,        // identity_state
  VouchState,           // vouch_state
  WitnessState,         // witness_state
  PolicyUnavailable,    // policy_unavailable
  LogEvicted,           // log_evicted
  DuplicateSubmission,  // duplicate_submission
  ScopeRequired,        // scope_required
  ForeignScope,         // foreign_scope
  StaleScope,           // stale_scope
  QuotaExceeded,        // quota_exceeded
  BadSignature,         // bad_signature
  Unclassified,         // unclassified
};
inline constexpr size_t kRefusalCodeCount = 27;

std::string_view refusal_code_name(RefusalCode code);
// The code of a wire name, or nothing for a name outside the list.
std::optional<RefusalCode> refusal_code_from_name(std::string_view name);

struct Refusal {
  std::string code;   // the wire name; a parsed refusal keeps whatever it carried
  std::string error;  // what happened
  std::string next;   // what to do about it
  std::optional<std::string> expected;
  std::optional<std::string> actual;
  bool operator==(const Refusal&) const = default;
};

// A refusal with `expected` and `actual` absent.
Refusal make_refusal(RefusalCode code, std::string message, std::string hint);
Refusal refusal_with_text(RefusalCode code, std::string_view message, std::string_view hint);

// Hint of every refusal the node cannot name a repair for.
inline constexpr std::string_view kUnclassifiedHint =
    "read the message; this path does not yet name a repair";
// Code `unclassified`, `error` the text unchanged, `next` kUnclassifiedHint.
Refusal unclassified_refusal(std::string text);

// The JSON object: code, error, next, and expected/actual when present.
nlohmann::json refusal_json(const Refusal& refusal);
// Its compact text, keys sorted.
std::string refusal_body(const Refusal& refusal);
// The inverse of refusal_body; never fails.
Refusal refusal_from_text(std::string_view text);

// The refusal for a validation error of the view.
Refusal explain_apply_error(const ViewError& error);

}  // namespace orvel
