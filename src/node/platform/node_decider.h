// NodeDecider: the node's Decider. Its check is the admission check of every
// op (check_submission), its apply folds a landed op into the view, the
// tallies, the open-review list and the recent-entries window
// (apply_landed_op), and after a batch's sync it hands the batch's webhook
// events on (after_durable).
//
// The admission check, in this order, the first broken rule ending it:
//    1. clear the lag labels
//    2. no author signature: the plain text "unsigned submission"; otherwise
//       re-read the trusted-keys file when its modification time changed
//    3. check the author signature (Ed25519 against the key ring, or a
//       passkey from the accounts store); on failure, once more after a
//       changed keys file
//    4. refuse a failed check: unknown_key or bad_signature; a passkey on a
//       channel that a trusted key bears (channel_not_owned)
//    5. note the signer as the actor lag label
//    6. decode the payload (malformed_op); note the kind as the op-type label
//    7. look the signed bytes up in the index of every logged op (confirmed
//       against the log entry) and in the window, and the scope's head in
//       the window
//    8. duplicate_submission, naming the first entry that landed the bytes
//       (refused_copy_of hands it to the sequencer)
//    9. scope: scope_required, foreign_scope, stale_scope
//   10. role fields (reviewer_mismatch)
//   11. key bound to another channel (channel_not_owned)
//   12. node-only kinds and provenance (node_only)
//   13. kind-specific rules: owner signatures of workspace creation and
//       archive, change ownership, change-bound workspaces, node-only kinds,
//       reviewer lists of review requests, verdicts of an account and of a
//       key not its own that share an operator (channel_not_owned)
//   14. with --require-review: undeletable protected refs, the landing gate
//       for updates of protected refs
//   15. every Submit: its authorization must be the gate's own
//   16. the view's own rules (validate_op), then for a RecordCheck its
//       reporter must be the signing channel (channel_not_owned,
//       check_reporter.h), and for a new ref the ref limits of its
//       repository, its creator and the attested ref state (quota_exceeded,
//       ref_limits.h), and for a ref the view does not hold a name git can
//       keep beside the repository's other refs (malformed_op, ref_paths.h)
// Every refusal but step 2's is the compact JSON text of a Refusal. The check
// changes nothing but the lag labels, the key ring and key names (when the
// keys file changed) and, for a failed compare-and-swap, the lag journal.
//
// Work that needs only the request's bytes (the signed digest, the signature
// check, the decode) may already have been done on the submitting thread
// (early_check.h); the check reuses it where the answer is the same.
//
// Locks are taken one at a time, except in apply: "view lock", inside it
// "concentration lock", "workspace tally lock" then "ref holdings lock"
// (which step 16 also takes inside "view lock"); after "view lock" is
// released, "review retention lock", "entries lock", "hooks lock", each alone.
// Only the sequencer thread calls check, apply and after_durable.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "node/hooks/hook_event.h"
#include "node/platform/early_check.h"
#include "node/platform/landing_gate.h"
#include "node/platform/platform_cells.h"
#include "node/platform/signed_bytes_index.h"
#include "oplog/content_hash.h"
#include "oplog/signatures.h"
#include "sequencer/decider.h"
#include "view/view_error.h"
#include "view/view_op.h"

namespace orvel {

// A file's modification time, seconds and nanoseconds, and its inode: a
// file replaced by a rename within one tick of the clock is a new inode.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  uint64_t inode = 0;
  bool operator==(const FileTime&) const = default;
};

// The modification time of a file, or nothing when it cannot be read.
std::optional<FileTime> file_modification_time(const std::filesystem::path& path);

class NodeDecider final : public Decider {
 public:
  // `key_ring` holds the trusted keys and the node key; it is published in
  // `cells.key_ring` for the early checks.
  // `logged` indexes every entry of the log the decider will be attached to
  // (start-up's replay builds it); one that does not is rebuilt from the log
  // by attach_log.
  NodeDecider(std::string node_public_key, std::optional<std::filesystem::path> keys_file,
              std::optional<FileTime> keys_file_mtime, std::shared_ptr<const KeyRing> key_ring, PlatformCells cells,
              SignedBytesIndex logged = {});

  // Reads the trusted-keys file's time once for the whole batch: every request
  // of the batch was queued before this read, so a change the read misses
  // happened after all of them were submitted.
  void begin_batch() override;
  Status<std::string> check(const SequencerRequest& request) override { return check_submission(request); }
  void apply(const OpEntry& entry, const ContentHash& head) override { apply_landed_op(entry, head); }
  DecisionLagLabels decision_lag_labels() override { return {last_actor_id_, last_op_type_}; }
  void after_durable(const std::vector<LandedEntry>& landed) override;
  void attach_log(const OpLogStore& log) override;
  std::optional<EarlierLanding> refused_copy_of() override { return std::exchange(refused_copy_, std::nullopt); }

  Status<std::string> check_submission(const SequencerRequest& request);
  void apply_landed_op(const OpEntry& entry, const ContentHash& entry_hash);

  // Re-reads the trusted-keys file when its modification time changed since
  // it was last seen; true when a new ring and new key names are in force.
  bool refresh_trusted_keys();
  // Ok when the key has no name or its name is the channel.
  Status<std::string> check_key_channel(const ContentHash& key_id, std::string_view channel) const;
  std::optional<std::string> key_name_of(const ContentHash& key_id) const;
  // Ok unless a trusted key bears the channel's name: an account's passkey
  // signs on its account's name, and once a key line takes that name the
  // channel is the key's.
  Status<std::string> check_passkey_channel(std::string_view channel) const;
  // A verdict of an account and one of a trusted key whose operator part is
  // the account's name but which is not the account's own would count as one
  // operator. While such a key stands the account's verdicts are refused; the
  // key's verdict is refused on a review that already holds the account's.
  Status<std::string> check_verdict_kept_apart(const SequencerRequest& request, const op::PostVerdict& verdict,
                                               const ContentHash& signer) const;
  // The refusal of a view error; a failed compare-and-swap is also journaled.
  std::string report_validate_refusal(std::string_view channel, const ViewError& error);
  // digest_text of the newest window entry's hash; nothing for an empty window.
  std::optional<std::string> newest_entry_hash_text() const;
  ViewCell::Guard lock_view() { return cells_.view->lock(); }

  const ContentHash& node_id() const { return node_id_; }
  const LandingGate& gate() const { return gate_; }

 private:
  // What the last accepted check learned, for the apply of the same op.
  // The payload copy a check keeps for its apply keeps its buffer for the
  // next op up to this size.
  static constexpr size_t kKeptPayloadBytes = 64 * 1024;
  struct Checked {
    std::shared_ptr<const RequestPrecheck> precheck;  // keeps `op` alive when it points into it
    std::optional<ViewOp> own_op;
    const ViewOp* op = nullptr;
    ContentHash signed_digest;
    std::string channel;
    std::string payload;
  };

  // The signer's key id: the early check's own when its outcome stands, else
  // verified_signer_; valid until the next check. No copy of a key id is
  // made for an op whose signature was checked early.
  Result<const ContentHash*, SignatureError> verify_author(const SequencerRequest& request,
                                                            const ContentHash& digest, const EarlyCheck* early);
  Result<const ContentHash*, SignatureError> verify_with_ring(const ContentHash& digest, const Witness& witness,
                                                              const EarlyCheck* early);
  // An owner's Ed25519 signature over (owner, bytes), once more after a changed keys file.
  Result<ContentHash, SignatureError> verify_owner_signature(std::string_view owner, std::string_view bytes,
                                                             const Witness& owner_sig);
  Status<std::string> check_op(const SequencerRequest& request, const ViewOp& op, const ContentHash& digest,
                               const ContentHash& signer);
  // The refusal of an op that creates a ref past a ref limit, else nothing;
  // the caller holds "view lock" (this takes "ref holdings lock" inside it).
  std::optional<std::string> new_ref_limit_refusal(const MaterializedView& view, const ViewOp& op,
                                                   std::string_view channel);
  // The first entry that landed these signed bytes: an older one than the
  // window holds, found in logged_ and confirmed against the log, else the
  // window's. The error is a refusal text (a log entry that could not be read).
  Result<std::optional<EarlierLanding>, std::string> find_copy(const ContentHash& digest);

  const std::string node_public_key_;
  const ContentHash node_id_;
  std::optional<std::string> last_actor_id_;
  std::optional<std::string> last_op_type_;
  const std::optional<std::filesystem::path> keys_file_;
  std::optional<FileTime> keys_file_mtime_;
  std::shared_ptr<const KeyRing> key_ring_;
  // The operator's lines last read whole, and the accounts' bound keys last
  // taken (from the source at that address, at that generation): together
  // the keys in force (keys_in_force).
  TrustedKeys operator_keys_;
  BoundKeys bound_keys_;
  const AccountSigners* bound_keys_source_ = nullptr;
  uint64_t bound_keys_generation_ = 0;
  PlatformCells cells_;
  LandingGate gate_;
  Checked checked_;             // its buffers are reused from op to op
  ContentHash verified_signer_;  // a signer found by the check itself (see verify_author)
  bool checked_valid_ = false;  // checked_ describes the op the last check accepted
  // Set by the first begin_batch: from then on every check belongs to a batch
  // whose begin_batch read the keys file's time. Until then (a decider driven
  // without a sequencer) each check reads it itself.
  bool keys_fresh_for_batch_ = false;
  std::vector<HookEvent> pending_hooks_;  // built by apply, handed on after the batch's sync
  const OpLogStore* log_ = nullptr;       // the sequencer's, read on its thread only
  SignedBytesIndex logged_;               // every entry the log holds, by signed bytes
  std::optional<EarlierLanding> refused_copy_;  // set by a check refused as a copy
};

// Whether some change of the view is active in the workspace.
bool workspace_bound_to_change(const MaterializedView& view, std::string_view workspace);

}  // namespace orvel
