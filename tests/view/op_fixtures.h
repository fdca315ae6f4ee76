// Ops for tests: one kind of each of the 23 variants, with small hashes so
// that expected bytes stay readable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "view/signed_payloads.h"
#include "view/view_op.h"

namespace orvel::test {

// Building the digest from an iterator range keeps zero bytes, which a C string would end at.
// Since the list is brace-initialized with uint8_t elements, a constant above 255 does not
// compile. An empty list gives an empty digest.
inline ContentHash hash(uint8_t codec, std::initializer_list<uint8_t> bytes) {
  return ContentHash{codec, std::string(bytes.begin(), bytes.end())};
}

// {"codec":17,"digest":[1,2]} and friends.
inline ContentHash commit_a() { return hash(17, {1, 2}); }
// Serves as the prev value in the full set, distinct from commit_a so that swapping commit and
// prev shows up in the bytes.
inline ContentHash commit_b() { return hash(17, {3, 4}); }
inline ContentHash commit_c() { return hash(17, {5, 6}); }
inline ContentHash key_a() { return hash(30, {7, 8}); }
// One byte long, unlike key_a, so the approver list mixes digest lengths.
inline ContentHash key_b() { return hash(30, {9}); }
inline ContentHash snapshot_id() { return hash(30, {10, 11}); }

// {"key_id":"1e-ab","signature":[1,2,3],"scheme":1}
inline Witness owner_witness() {
  // The remaining optional fields stay unset, and the golden owner_sig objects therefore end after
  // scheme.
  Witness w;
  w.key_id = "1e-ab";
  w.signature = std::string("\x01\x02\x03", 3);
  w.scheme = 1;
  return w;
}

inline constexpr std::string_view kMainRef = "acme/site:refs/heads/main";

// Besides presence, the fill picks between values in a few kinds: the verdict, the check status,
// the comment body and the authorization basis. Kinds without such choices are identical in both
// sets.
enum class Fill {
  kFull,     // every optional field present, every list that may be empty not empty, lapsed true
  kMinimal,  // every optional field absent, such lists empty, lapsed false
};

// Element i holds variant i of OpKind.
inline std::vector<OpKind> sample_kinds(Fill fill) {
  const bool full = fill == Fill::kFull;
  // The explicit optional type is required, as a conditional with a bare ContentHash on one side
  // and nullopt on the other has no common type.
  auto opt_hash = [&](ContentHash h) { return full ? std::optional<ContentHash>(std::move(h)) : std::nullopt; };
  auto opt_text = [&](std::string t) { return full ? std::optional<std::string>(std::move(t)) : std::nullopt; };
  auto list = [&](std::vector<std::string> l) { return full ? l : std::vector<std::string>{}; };

  RefSnapshot snapshot;
  snapshot.format_version = 1;
  // In the minimal set the map stays empty and is still written, as "refs":{}.
  if (full) snapshot.refs.emplace(std::string(kMainRef), commit_a());
  snapshot.at_seq = 4;
  snapshot.prev_snapshot = opt_hash(snapshot_id());

  Authorization authorization;
  authorization.format_version = 1;
  // Switching the basis along with the fill lets the two sets cover both alternatives used here.
  // The minimal set leaves approvers empty, which is written as [].
  if (full) {
    authorization.basis = BasisApprovalWeight{2, 3};
    authorization.approvers = {key_a(), key_b()};
  } else {
    authorization.basis = BasisOwnerLanded{"ops"};
  }

  // The order must follow the alternatives of OpKind, because the encode test matches element i
  // with variant index i and with golden entry i. A new kind needs an entry at its own position
  // here and in both golden lists, and changing a value here means changing the matching golden
  // text.
  return {
      op::SetWorkspaceHead{"ws1", commit_a(), opt_hash(commit_b())},
      op::SetRef{std::string(kMainRef), commit_a(), opt_hash(commit_b())},
      op::DeleteWorkspace{"ws1"},
      op::RequestReview{"r1", commit_a(), list({"ops/alice", "ops/bob"}), opt_text(std::string(kMainRef))},
      op::AssignReviewers{"r1", list({"ops/carol"})},
      op::ArchiveReview{"r1", full},
      op::SlashApproval{"r1", "ops/alice", "conflict of interest"},
      op::PostVerdict{"r1", "ops/bob", full ? Verdict::RequestChanges : Verdict::Approve, "looks good"},
      op::PostComment{"r1", "c1", "ops/bob", full ? "nit: \"quote\"\n" : ""},
      op::DeleteRef{"acme/site:refs/heads/old", opt_hash(commit_b())},
      op::RecordProvenance{"acme/site", "license", "MIT"},
      op::CreateChange{"ch1", "ops/alice", "ws-ch1", commit_a(), "key-1",
                       full ? std::optional<Witness>(owner_witness()) : std::nullopt, list({"src/", "docs/"})},
      op::CheckpointChange{"ch1", "ws-ch1", commit_c(), commit_a()},
      op::ArchiveChange{"ch1", "ws-ch1", commit_a(), "ops/alice", owner_witness()},
      op::BindKey{"ops", key_a(), opt_text("ops/agent")},
      op::RevokeKey{key_a(), "lost"},
      op::Vouch{"ops", "newbie", "met in person"},
      op::WithdrawVouch{"ops", "newbie", "changed my mind"},
      op::CountersignSnapshot{"witness-op", snapshot_id()},
      op::RecordRefSnapshot{snapshot},
      op::ViewedReview{"r1", "ops/carol"},
      op::RecordCheck{commit_a(), "ci/build", full ? CheckStatus::Failed : CheckStatus::Passed, "log at /ci/1",
                      "node/queue", opt_text(std::string(kMainRef))},
      op::Submit{"r1", std::string(kMainRef), commit_a(), opt_hash(commit_b()), authorization},
  };
}

// An op of format version 1 with no scope, provenance or dependencies.
inline ViewOp op_of(OpKind kind) {
  // Fields not set here keep their defaults, and callers assign scope, provenance or depends on
  // the returned op when they need them.
  ViewOp op;
  op.format_version = 1;
  op.kind = std::move(kind);
  return op;
}

}  // namespace orvel::test
