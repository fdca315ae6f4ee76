// MaterializedView: the state folded from the op log, one op at a time.
//
// Every map is keyed by text in byte order (std::map<std::string, ...> compares
// keys as unsigned bytes, a prefix first), so iteration order is the order the
// rules of validation and the queries walk. A seq stored in a record is the
// view's `position` when the op that wrote it was applied.
//
// Ownership and change: the view owns everything it holds and a copy is a deep
// copy, independent of the original. It starts empty (the only constructor) and
// `apply_op` is its only mutator; readers read the primary maps below directly.
// Code outside apply_op must never write to them: the secondary indexes that
// keep validation free of whole-view scans are maintained by apply_op alone and
// would silently disagree with maps changed behind its back.
//
// Not thread safe: the node keeps the view behind the view lock; every reader
// and apply_op hold that lock for as long as they touch the view.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oplog/content_hash.h"
#include "view/signed_payloads.h"
#include "view/view_op.h"

namespace orvel {

struct ChangeRecord {
  std::string owner;              // the owner channel of the CreateChange
  std::string workspace;          // where the change was created; never changes
  ContentHash base_revision;      // never changes
  ContentHash revision;           // base_revision, then each checkpoint's revision
  std::string idempotency_key;    // never changes
  std::vector<std::string> cone;  // never changes
  // Set to `workspace` at creation; cleared for good by ArchiveChange, or by
  // DeleteWorkspace / SetWorkspaceHead on that workspace.
  std::optional<std::string> active_workspace;
  bool operator==(const ChangeRecord&) const = default;
};

struct StandingVerdict {
  Verdict verdict = Verdict::Approve;
  std::string note;
  uint64_t seq = 0;
  bool operator==(const StandingVerdict&) const = default;
};

struct ReviewComment {
  std::string id;  // the `comment` field of the PostComment
  std::string author;
  std::string body;
  uint64_t seq = 0;
  bool operator==(const ReviewComment&) const = default;
};

struct ArchiveOutcome {
  bool approved = false;   // review_is_approved when archived; false when lapsed
  uint64_t approvals = 0;  // approving_operator_count when archived; 0 when lapsed
  bool operator==(const ArchiveOutcome&) const = default;
};

struct ReviewRecord {
  ContentHash target;
  std::optional<std::string> target_ref;
  std::vector<std::string> reviewers;              // emptied at archiving
  std::map<std::string, StandingVerdict> verdicts;  // by reviewer channel; emptied at archiving
  std::vector<ReviewComment> comments;             // apply order; emptied at archiving
  std::map<std::string, uint64_t> receipts;        // by viewer channel; emptied at archiving
  std::map<std::string, std::string> slashes;      // reviewer channel -> reason; kept at archiving
  std::optional<ArchiveOutcome> archived;          // set once, never cleared
  bool operator==(const ReviewRecord&) const = default;
};

struct CheckRecord {
  CheckStatus status = CheckStatus::Passed;
  std::string evidence;
  std::string reporter;
  std::optional<std::string> target_ref;
  bool operator==(const CheckRecord&) const = default;
};

struct Revocation {
  std::string reason;
  uint64_t revoked_at = 0;
  bool operator==(const Revocation&) const = default;
};

struct KeyBinding {
  std::string operator_;               // `operator`; never changes once bound
  std::optional<std::string> channel;  // absent: the key may sign on any channel of the operator
  uint64_t bound_at = 0;               // seq of the first BindKey of the key
  std::optional<Revocation> revocation;  // once set, never cleared
  bool operator==(const KeyBinding&) const = default;
};

struct SnapshotWitness {
  ContentHash snapshot;  // digest of the attestation cosigned
  uint64_t seq = 0;
  bool operator==(const SnapshotWitness&) const = default;
};

struct VouchRecord {
  std::string note;
  uint64_t seq = 0;
  bool operator==(const VouchRecord&) const = default;
};

namespace detail {
struct ViewMutator;
}

class MaterializedView {
 public:
  // The empty view: every map empty, no attestation, position 0.
  MaterializedView() = default;

  std::map<std::string, ContentHash> workspaces;  // workspace name -> head commit
  std::map<std::string, ChangeRecord> changes;    // change id; never removed
  std::map<std::string, ContentHash> refs;        // namespaced ref name -> commit
  std::map<std::string, ReviewRecord> reviews;    // review id; never removed
  // subject -> provenance kind -> latest body
  std::map<std::string, std::map<std::string, std::string>> provenance;
  std::map<std::string, CheckRecord> checks;      // check_key -> latest outcome for its repository or the node
  std::map<std::string, KeyBinding> bindings;     // key text (digest text) -> binding, revoked included
  std::map<std::string, SnapshotWitness> witnesses;  // witness operator -> latest countersignature
  // subject -> voucher -> standing vouch; no subject maps to an empty map
  std::map<std::string, std::map<std::string, VouchRecord>> vouches;
  std::optional<RefSnapshot> latest_snapshot;
  uint64_t position = 0;  // number of ops applied

  // Secondary indexes, each the exact answer of a scan over the maps above.
  // Pointers returned stay valid until the view next changes; null means empty.

  // Key texts of the bindings of `op` that carry no revocation.
  const std::set<std::string, std::less<>>* live_keys_of_operator(std::string_view op) const;
  // Key texts of every binding (revoked included) whose channel is `channel`, in key order.
  const std::set<std::string, std::less<>>* keys_bound_to_channel(std::string_view channel) const;
  // Ids, in id order, of the changes created with this owner and idempotency key.
  const std::set<std::string, std::less<>>* changes_with_idempotency_key(std::string_view owner,
                                                                         std::string_view key) const;
  // Ids of the changes whose active_workspace is `workspace` (at most one).
  const std::set<std::string, std::less<>>* changes_active_in(std::string_view workspace) const;
  // Whether review `review` holds a comment with id `comment`.
  bool review_has_comment(std::string_view review, std::string_view comment) const;
  // ref_snapshot_digest of latest_snapshot, computed once when it was applied.
  const std::optional<ContentHash>& latest_snapshot_digest() const { return index_.latest_digest; }

  bool operator==(const MaterializedView&) const = default;

 private:
  friend struct detail::ViewMutator;

  using TextSet = std::set<std::string, std::less<>>;
  template <class V>
  using TextMap = std::map<std::string, V, std::less<>>;

  struct Indexes {
    TextMap<TextSet> live_keys_by_operator;
    TextMap<TextSet> keys_by_channel;
    TextMap<TextMap<TextSet>> changes_by_idempotency;  // owner -> idempotency key -> ids
    TextMap<TextSet> active_changes_by_workspace;
    TextMap<TextSet> comment_ids_by_review;
    std::optional<ContentHash> latest_digest;
    bool operator==(const Indexes&) const = default;
  };
  Indexes index_;
};

// The key of `checks`. Each repository keeps its own outcome of a check on a
// commit, so the key names the repository the record's `target_ref` belongs
// to (repo_of_ref_key); a record whose `target_ref` is absent or holds no ':'
// is kept for the node:
//
//   for the node              "<subject digest>:<name>"          11-3f0c...:ci/build
//   for a repository R        "<subject digest>:<name>:<R>"      11-3f0c...:ci/build:o/priv
//
// A check name never holds ':' (validate_op) and a digest text never does, so
// the key reads back unambiguously and a commit's records share the prefix
// "<subject digest>:". "o/priv.git:refs/heads/a" and "o/priv:refs/heads/b"
// name one repository, o/priv, and so one record of a check on a commit.
std::string check_key(const ContentHash& subject, std::string_view name,
                      const std::optional<std::string>& target_ref);

}  // namespace orvel
