// ViewOp: the op every signed write carries, and its 23 kinds.
//
// OpKind is a closed sum (std::variant) of one struct per kind, in declaration
// order; the order is the variant index, the order of the decoder's lookup and
// of the names in its refusal texts. Adding a kind is a compile error wherever
// a visitor does not handle it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/signed_payloads.h"

namespace orvel {

enum class OpProvenance : uint8_t { PushCertified = 0, PushTransport = 1 };
// A new value needs a case in verdict_name, whose switch otherwise runs into fatal when the op is
// encoded.
enum class Verdict : uint8_t { Approve = 0, RequestChanges = 1 };
enum class CheckStatus : uint8_t { Passed = 0, Failed = 1, Running = 2, Errored = 3 };

// The views returned by these three functions point at string literals, so they stay valid for the
// whole run.
std::string_view op_provenance_name(OpProvenance p);
std::string_view verdict_name(Verdict v);
std::string_view check_status_text(CheckStatus s);
// The status's name as a JSON string value: "Passed", "Failed", "Running", "Errored".
nlohmann::json check_status_name(CheckStatus s);

struct OpScope {
  ContentHash node;                 // blake3 of the node's public key
  std::optional<ContentHash> head;  // entry_hash of the newest entry the author saw
  bool operator==(const OpScope&) const = default;
};

namespace op {

struct SetWorkspaceHead {
  std::string workspace;
  ContentHash commit;
  // Written even when empty, as "prev":null, because its table row is kNullable; leaving it out
  // would change the bytes.
  std::optional<ContentHash> prev;
  bool operator==(const SetWorkspaceHead&) const = default;
};
struct SetRef {
  std::string name;
  ContentHash commit;
  std::optional<ContentHash> prev;
  bool operator==(const SetRef&) const = default;
};
struct DeleteWorkspace {
  std::string workspace;
  bool operator==(const DeleteWorkspace&) const = default;
};
struct RequestReview {
  std::string id;
  ContentHash target;
  // The row is required, so an empty list is written as [] and a missing member is refused in the
  // object form.
  std::vector<std::string> reviewers;
  // Left out of the bytes when absent, unlike a `prev`, which is written as null.
  std::optional<std::string> target_ref;
  bool operator==(const RequestReview&) const = default;
};
struct AssignReviewers {
  std::string id;
  std::vector<std::string> reviewers;
  bool operator==(const AssignReviewers&) const = default;
};
struct ArchiveReview {
  std::string id;
  // False is the default and is not written: the fields are {"id":"r1"} when false and
  // {"id":"r1","lapsed":true} when true.
  bool lapsed = false;
  bool operator==(const ArchiveReview&) const = default;
};
struct SlashApproval {
  std::string id;
  std::string reviewer;
  std::string reason;
  bool operator==(const SlashApproval&) const = default;
};
struct PostVerdict {
  std::string id;
  std::string reviewer;
  // The initializer only gives a fresh struct a defined value. The table row is required, so an
  // object without a verdict is refused and does not decode as Approve.
  Verdict verdict = Verdict::Approve;
  std::string note;
  bool operator==(const PostVerdict&) const = default;
};
struct PostComment {
  std::string id;
  std::string comment;
  std::string author;
  std::string body;
  bool operator==(const PostComment&) const = default;
};
struct DeleteRef {
  std::string name;
  std::optional<ContentHash> prev;
  bool operator==(const DeleteRef&) const = default;
};
struct RecordProvenance {
  std::string subject;
  std::string kind;
  std::string body;
  bool operator==(const RecordProvenance&) const = default;
};
struct CreateChange {
  std::string id;
  std::string owner;
  std::string workspace;
  ContentHash base_revision;
  std::string idempotency_key;
  // May be absent here, while ArchiveChange holds a plain Witness that must be given.
  std::optional<Witness> owner_sig;
  // An empty list is left out of the bytes, so a missing cone and an empty one decode to the same
  // value.
  std::vector<std::string> cone;
  bool operator==(const CreateChange&) const = default;
};
struct CheckpointChange {
  std::string id;
  std::string workspace;
  ContentHash revision;
  // A plain hash, not an optional: unlike the `prev` of SetRef, it has no form for "none".
  ContentHash prev_revision;
  bool operator==(const CheckpointChange&) const = default;
};
struct ArchiveChange {
  std::string id;
  std::string workspace;
  ContentHash prev_revision;
  std::string owner;
  Witness owner_sig;
  bool operator==(const ArchiveChange&) const = default;
};
struct BindKey {
  // `operator` is a C++ keyword, hence the underscore. The table row gives the encoded name as a
  // string, so renaming this member would not change the bytes.
  std::string operator_;  // `operator` in the encoding
  ContentHash key;
  std::optional<std::string> channel;
  bool operator==(const BindKey&) const = default;
};
struct RevokeKey {
  ContentHash key;
  std::string reason;
  bool operator==(const RevokeKey&) const = default;
};
struct Vouch {
  std::string voucher;
  std::string subject;
  std::string note;
  bool operator==(const Vouch&) const = default;
};
struct WithdrawVouch {
  std::string voucher;
  std::string subject;
  std::string reason;
  bool operator==(const WithdrawVouch&) const = default;
};
struct CountersignSnapshot {
  std::string witness;
  // A hash, where the member of the same name in RecordRefSnapshot is a whole RefSnapshot.
  ContentHash snapshot;
  bool operator==(const CountersignSnapshot&) const = default;
};
struct RecordRefSnapshot {
  RefSnapshot snapshot;
  bool operator==(const RecordRefSnapshot&) const = default;
};
struct ViewedReview {
  std::string id;
  std::string viewer;
  bool operator==(const ViewedReview&) const = default;
};
struct RecordCheck {
  ContentHash subject;
  std::string name;
  // As with PostVerdict's verdict, the initializer is no decoding default: an object with no
  // status is refused, not read as Passed.
  CheckStatus status = CheckStatus::Passed;
  std::string evidence;
  std::string reporter;
  std::optional<std::string> target_ref;
  bool operator==(const RecordCheck&) const = default;
};
// Carries the name, commit and prev of a SetRef, plus a review and an authorization. The review is
// held in `review`, not `id`, so code that looks for an `id` member passes this kind by.
struct Submit {
  std::string review;
  std::string name;
  ContentHash commit;
  std::optional<ContentHash> prev;
  Authorization authorization;
  bool operator==(const Submit&) const = default;
};

}  // namespace op

using OpKind = std::variant<op::SetWorkspaceHead, op::SetRef, op::DeleteWorkspace, op::RequestReview,
                            op::AssignReviewers, op::ArchiveReview, op::SlashApproval, op::PostVerdict,
                            op::PostComment, op::DeleteRef, op::RecordProvenance, op::CreateChange,
                            op::CheckpointChange, op::ArchiveChange, op::BindKey, op::RevokeKey, op::Vouch,
                            op::WithdrawVouch, op::CountersignSnapshot, op::RecordRefSnapshot,
                            op::ViewedReview, op::RecordCheck, op::Submit>;

inline constexpr size_t kOpKindCount = std::variant_size_v<OpKind>;

// The 23 kind names in declaration order.
inline constexpr std::string_view kOpKindNames[] = {
    "SetWorkspaceHead", "SetRef", "DeleteWorkspace", "RequestReview", "AssignReviewers",
    "ArchiveReview", "SlashApproval", "PostVerdict", "PostComment", "DeleteRef",
    "RecordProvenance", "CreateChange", "CheckpointChange", "ArchiveChange", "BindKey",
    "RevokeKey", "Vouch", "WithdrawVouch", "CountersignSnapshot", "RecordRefSnapshot",
    "ViewedReview", "RecordCheck", "Submit"};
// Checks the count, not the order. Two swapped names would still compile, and write_variant would
// then write each of those kinds under the other's name.
static_assert(std::size(kOpKindNames) == kOpKindCount);

// `k` must hold a value: a valueless variant's index is variant_npos, far past the end of the
// table.
inline std::string_view op_kind_name(const OpKind& k) { return kOpKindNames[k.index()]; }

// The namespaced name of the ref a SetRef, DeleteRef or Submit moves; null for
// every other kind.
inline const std::string* moved_ref_name(const OpKind& k) {
  // The result points into `k`, so it is good only while `k` lives and keeps its alternative; do
  // not call this on a temporary.
  if (const auto* set = std::get_if<op::SetRef>(&k)) return &set->name;
  if (const auto* del = std::get_if<op::DeleteRef>(&k)) return &del->name;
  if (const auto* submit = std::get_if<op::Submit>(&k)) return &submit->name;
  // This chain is not a visitor, so a new kind that moves a ref compiles without a line here and
  // would be reported as moving none.
  return nullptr;
}

struct ViewOp {
  uint16_t format_version = 1;
  // A default-constructed variant holds its first alternative, so a ViewOp whose kind was not set
  // looks like a SetWorkspaceHead with an empty workspace.
  OpKind kind;
  std::optional<OpScope> scope;
  std::optional<OpProvenance> provenance;
  std::vector<ContentHash> depends;
  // Compares scope, provenance and depends as well as the kind, so the same change under two
  // scopes is unequal, and so are two ops listing the same `depends` in a different order.
  bool operator==(const ViewOp&) const = default;
};

// The op with its scope replaced by {node, head}.
ViewOp view_op_with_scope(ViewOp op, ContentHash node, std::optional<ContentHash> head);

}  // namespace orvel
