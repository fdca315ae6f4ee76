// The decider's shared state: each piece behind its own named lock, shared by
// reference counting between the NodeDecider (on the sequencer thread) and the
// PlatformState (request threads, the run loop, the merge queue, review
// governance), so that a setting made after start_sequencer returns is seen at
// the next check or apply.
//
// Locks, each taken alone unless stated:
//   "view copy lock"        ViewCell's shadow   } "view copy lock" first
//   "view lock"             ViewCell            }
//   "entries lock"          WindowCell
//   "concentration lock"    ConcentrationCell   } taken inside "view lock" by apply,
//   "workspace tally lock"  WorkspaceTallyCell  } one after the other
//   "ref holdings lock"     RefHoldingsCell     } (also inside "view lock" by the check)
//   "review retention lock" OpenReviewsCell
//   "protected refs lock"   PolicyPathCell of the protected-refs file
//   "ownership acl lock"    AclCell; then, released, "acl file lock" and
//                           "acl read lock" of the AclState it holds
//   "grant source lock"     GrantSourceCell (grant_source.h); then, released,
//                           "acl read lock" and the accounts store's read lock
//   "key names lock"        SharedKeyRegistry (oplog/trusted_keys.h)
//   "key ring lock"         KeyRingCell
//   "passkey store lock"    PasskeyStoreSlot (passkey_store.h)
//   "account signers lock"  AccountSignersSlot (account_signers.h)
//   "hooks lock"            HookSenderSlot (node/hooks/hook_queue.h)
// A thread that throws while holding one of them releases it on the way out;
// C++ mutexes have no poisoned state, so no holder ever finds one poisoned.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/hooks/hook_queue.h"
#include "node/platform/account_signers.h"
#include "node/platform/grant_source.h"
#include "node/platform/passkey_store.h"
#include "node/access/acl.h"
#include "node/access/policy_file.h"
#include "node/platform/ref_limits.h"
#include "node/platform/recent_entries_window.h"
#include "oplog/op_entry.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"
#include "sequencer/lag_switch.h"
#include "sequencer/sequencer_clock.h"
#include "sequencer/tallies.h"
#include "view/materialized_view.h"
#include "view/view_op.h"

namespace orvel {

struct ConcentrationCell {
  std::mutex mutex;  // "concentration lock": guards tally
  ConcentrationTally tally;
};

// The view and the concentration tally as of one op, as the view document
// reads them.
struct ViewAndTally {
  MaterializedView view;
  ConcentrationTally tally;
};

// The view and its lock. Readers hold the guard for as long as they read.
//
// Copies. A reader that wants the whole view (the view document) must not
// hold "view lock" while it copies it: the sequencer's apply waits for that
// lock, and a large view takes milliseconds to copy. So the cell keeps a
// shadow: the view and the concentration tally as they were at the last copy,
// behind "view copy lock". While a shadow exists, the apply step hands every
// entry it applies to the cell as well (Guard::applied); copy() then holds
// "view lock" only to take those entries, and brings the shadow up to date
// (apply_op, then fold_concentration, as the apply step does) and copies it
// under "view copy lock" alone. The first copy, and the first after more than
// kMaxShadowLag entries, or entries of more than kMaxShadowBytes, went by
// without one, copies the view and the tally under their locks as a plain
// reader would: what the cell keeps for the shadow is bounded in count and
// in bytes (an attestation of many refs is megabytes an entry). Lock order:
// "view copy lock",
// then "view lock", then "concentration lock".
class ViewCell {
 public:
  // Entries kept for the shadow before it is dropped instead.
  static constexpr size_t kMaxShadowLag = 50000;
  // Bytes of payload kept for the shadow before it is dropped instead (each
  // entry is counted twice its payload: the entry, and the op decoded from it).
  static constexpr size_t kMaxShadowBytes = size_t{64} << 20;

  explicit ViewCell(MaterializedView view, size_t max_shadow_lag = kMaxShadowLag,
                    size_t max_shadow_bytes = kMaxShadowBytes)
      : view_(std::move(view)), max_shadow_lag_(max_shadow_lag), max_shadow_bytes_(max_shadow_bytes) {}

  class Guard {
   public:
    explicit Guard(ViewCell& cell) : hold_(cell.mutex_), cell_(cell) {}
    MaterializedView& view() { return cell_.view_; }
    const MaterializedView& view() const { return cell_.view_; }
    // The apply step's note that `op`, the op of `entry`, was just applied to
    // view() under this guard and folded into the concentration tally; every
    // op applied to the view must be noted, in order.
    void applied(const OpEntry& entry, const ViewOp& op) { cell_.note_applied(entry, op); }

    // Refs whose writer is noted: from watch_ref(key) until as many
    // unwatch_ref(key), every op applied that sets or deletes `key` ("repo:ref")
    // is noted by its seq, so that a push can tell whether the log's value of
    // a ref is still its own entry's (push_settle.h).
    void watch_ref(const std::string& key) { ++cell_.watched_refs_[key].watchers; }
    void unwatch_ref(const std::string& key) {
      auto it = cell_.watched_refs_.find(key);
      if (it != cell_.watched_refs_.end() && --it->second.watchers == 0) cell_.watched_refs_.erase(it);
    }
    // The seq of the last op applied to watched `key` since it was first
    // watched, or nothing (none yet, or not watched).
    std::optional<uint64_t> last_write(const std::string& key) const {
      auto it = cell_.watched_refs_.find(key);
      if (it == cell_.watched_refs_.end()) return std::nullopt;
      return it->second.last_seq;
    }

    // Ref changes by repository: every op applied that sets or deletes a ref
    // of a repository (a key "repo:ref") counts one change and marks the
    // repository with that count, so that a reader keeping its own copy of
    // the refs copies again only the repositories changed since it looked.
    uint64_t ref_changes() const { return cell_.ref_changes_; }
    // Calls `each(repo)` for every repository changed after `since` (a
    // ref_changes() read earlier), in byte order.
    template <class F>
    void repos_changed_since(uint64_t since, F&& each) const {
      if (since >= cell_.ref_changes_) return;
      for (const auto& [repo, at] : cell_.repo_ref_changes_) {
        if (at > since) each(repo);
      }
    }

   private:
    std::unique_lock<std::mutex> hold_;
    ViewCell& cell_;
  };

  // Takes "view lock".
  Guard lock() { return Guard(*this); }

  // A copy of the view and of the tally in `concentration` (the one the apply
  // step folds every noted op into) as they stand. `at_same_moment` runs
  // under "view lock" and "concentration lock", at the moment the copy
  // describes, for other state that must match it.
  ViewAndTally copy(ConcentrationCell& concentration, const std::function<void()>& at_same_moment = {});

  // Takes "view lock": the bytes counted for the entries kept for the shadow.
  size_t kept_bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_bytes_;
  }

 private:
  struct Applied {
    OpEntry entry;
    ViewOp op;
  };
  void note_applied(const OpEntry& entry, const ViewOp& op);
  struct WatchedRef {
    size_t watchers = 0;
    std::optional<uint64_t> last_seq;
  };
  // Under "view lock" and "view copy lock": the shadow becomes a copy of the
  // view and tally in force, and the cell starts keeping entries for it.
  void restart_shadow(ConcentrationCell& concentration, const std::function<void()>& at_same_moment);

  std::mutex mutex_;  // "view lock": guards view_, pending_, pending_bytes_, tracking_ and watched_refs_
  MaterializedView view_;
  const size_t max_shadow_lag_;
  const size_t max_shadow_bytes_;
  std::vector<Applied> pending_;  // applied since the shadow was last brought up to date
  size_t pending_bytes_ = 0;      // what pending_ is counted as against max_shadow_bytes_
  bool tracking_ = false;         // a shadow exists and pending_ holds every entry since
  std::map<std::string, WatchedRef> watched_refs_;  // also under "view lock"
  uint64_t ref_changes_ = 0;                        // also under "view lock"
  std::map<std::string, uint64_t, std::less<>> repo_ref_changes_;  // also under "view lock"

  std::mutex copy_mutex_;  // "view copy lock": guards shadow_
  std::optional<ViewAndTally> shadow_;
};

struct WindowCell {
  explicit WindowCell(RecentEntriesWindow w) : window(std::move(w)) {}
  std::mutex mutex;  // "entries lock": guards window
  RecentEntriesWindow window;
};

struct WorkspaceTallyCell {
  std::mutex mutex;  // "workspace tally lock": guards tally and claims
  WorkspaceTally tally;
  // Workspace -> the git channel of a creation under way that the per-user
  // allowance has counted and whose op has not yet landed or been refused
  // (node/workspaces/workspace_claim.h). Never persisted.
  std::map<std::string, std::string, std::less<>> claims;
};

struct OpenReviewsCell {
  std::mutex mutex;  // "review retention lock": guards queue
  OpenReviewQueue queue;
};

// An optional operator policy file, set at start-up and read at every
// decision through its one reader (node/access/policy_file.h).
class PolicyPathCell {
 public:
  // Says what a newly taken text holds, after the feature's name ("reloaded
  // (3 rules)").
  using Describe = std::function<std::string(const std::string& text)>;

  explicit PolicyPathCell(std::string feature) : feature_(std::move(feature)) {}

  // Sets the path and reads the file once, so that the first decision after
  // it has a text in force to keep while a rewrite may be under way (the
  // start-up checked the file just before). Lines go to `say` (stderr when
  // unset).
  void set(std::optional<std::filesystem::path> path, Describe describe = {}, PolicyFile::Say say = {}) {
    std::lock_guard<std::mutex> hold(mutex_);
    path_ = std::move(path);
    file_.reset();
    describe_ = std::move(describe);
    say_ = say ? std::move(say) : PolicyFile::Say([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    });
    if (path_) {
      file_.emplace(feature_, path_->string());
      (void)file_->read(say_);
    }
  }
  std::optional<std::filesystem::path> get() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return path_;
  }
  // The file's text in force after reading it now (policy_file.h), or
  // nothing without a path.
  std::optional<Result<std::string, IoError>> read_text() const {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!file_) return std::nullopt;
    Result<PolicyFile::Reading, IoError> read = file_->read(say_);
    if (!read) return Result<std::string, IoError>(Err(std::move(read.error())));
    if (read->taken_now) {
      say_(feature_ + ": " + (describe_ ? describe_(*read->text) : std::string("reloaded")));
    }
    return Result<std::string, IoError>(*read->text);
  }

 private:
  const std::string feature_;
  mutable std::mutex mutex_;  // the cell's named lock: guards path_, file_, describe_ and say_
  std::optional<std::filesystem::path> path_;
  mutable std::optional<PolicyFile> file_;
  Describe describe_;
  PolicyFile::Say say_;
};

// The ACL file the landing gate takes its owners from: the node's one
// AclState, shared with the run loop's grants in force. Set at start-up.
class AclCell {
 public:
  void set(std::shared_ptr<AclState> acl) {
    std::lock_guard<std::mutex> hold(mutex_);
    acl_ = std::move(acl);
  }
  std::shared_ptr<AclState> get() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return acl_;
  }

 private:
  mutable std::mutex mutex_;  // "ownership acl lock": guards the pointer only
  std::shared_ptr<AclState> acl_;
};

// The ring of trusted keys in force, published by the decider (its only
// writer) for the submitting threads that check signatures early.
class KeyRingCell {
 public:
  explicit KeyRingCell(std::shared_ptr<const KeyRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<const KeyRing> load() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ring_;
  }
  void replace(std::shared_ptr<const KeyRing> ring) {
    std::lock_guard<std::mutex> hold(mutex_);
    ring_.swap(ring);
  }

 private:
  mutable std::mutex mutex_;  // "key ring lock": guards the pointer only; the ring is immutable
  std::shared_ptr<const KeyRing> ring_;
};

struct PlatformCells {
  std::shared_ptr<ViewCell> view;
  std::shared_ptr<WindowCell> window;
  std::shared_ptr<std::atomic<bool>> require_assignment = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PolicyPathCell> protected_refs_path = std::make_shared<PolicyPathCell>("protected-refs");
  std::shared_ptr<AclCell> ownership_acl = std::make_shared<AclCell>();
  std::shared_ptr<std::atomic<bool>> require_review = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> require_scope = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedKeyRegistry> key_registry;
  std::shared_ptr<ConcentrationCell> concentration = std::make_shared<ConcentrationCell>();
  std::shared_ptr<PasskeyStoreSlot> passkey_store = std::make_shared<PasskeyStoreSlot>();
  std::shared_ptr<AccountSignersSlot> account_signers = std::make_shared<AccountSignersSlot>();
  // The node's ACL and accounts, for the reviewer draw and the approvals the
  // landing gate counts; empty on a node without an ACL.
  std::shared_ptr<GrantSourceCell> grant_source = std::make_shared<GrantSourceCell>();
  std::shared_ptr<HookSenderSlot> hooks = std::make_shared<HookSenderSlot>();
  std::shared_ptr<WorkspaceTallyCell> workspace_tally = std::make_shared<WorkspaceTallyCell>();
  // The refs the view holds by repository and creator, and the limits on them
  // (ref_limits.h); start-up sets the limits from the options.
  std::shared_ptr<RefHoldingsCell> ref_holdings = std::make_shared<RefHoldingsCell>();
  std::shared_ptr<OpenReviewsCell> open_reviews;  // only with review retention
  std::shared_ptr<KeyRingCell> key_ring;
  LagSwitch lag_switch;
  // Wall time for grant deadlines; monotonic time for review-lapse stamps.
  std::shared_ptr<const SequencerClock> clock = system_sequencer_clock();
};

}  // namespace orvel
