// PlatformState and start_sequencer: the running sequencer with the node's
// decider, and the shared state through which the platform API, the pages,
// the merge queue, review governance and the run loop reach them.
//
// start_sequencer turns an opened op log into a running sequencer:
//   1. registers the node key in the key ring ("register node key: {}");
//   2. replays every record of the log, in seq order, into a fresh view and
//      the per-op tallies (and the open-review list with review retention);
//      a record that cannot be read, decoded or applied ends the start-up
//      with "replay: record {seq}: {error}" and nothing is changed;
//   3. loads the newest 100000 entries into the recent-entries window in the
//      same pass, taking each entry's hash from its successor's parent
//      (steps 2 and 3 are log_replay.h; the serving start-up runs them inside
//      the pass that opens the log, so the file is read once);
//   4. builds the key names from the trusted-keys file (an unusable file
//      gives empty names and no message);
//   5. starts the sequencer thread with a NodeDecider, and installs on the
//      handle the early checker that checks signatures on submitting threads;
//   6. with review retention, runs it once through the new sequencer; a
//      refused archiving is printed ("orvel: review retention failed during
//      startup: [...]") and the start goes on, the review left queued.
// Nothing it builds is persisted: all of it is rebuilt from ops.jsonl at
// every start.
//
// Slots filled by later start-up steps or other subsystems (the hook sender,
// the passkey store, the newcomer audit, the policy paths and flags, the
// settings of review governance and of the lag log) start empty and are seen
// by the decider at its next check or apply: they are the same shared cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/unique_fd.h"
#include "node/platform/governance_services.h"
#include "node/platform/landing_gate.h"
#include "node/platform/platform_cells.h"
#include "node/platform/landings_in_flight.h"
#include "node/platform/ref_target_fault.h"
#include "oplog/op_log_store.h"
#include "oplog/signatures.h"
#include "sequencer/lag.h"
#include "sequencer/sequencer.h"
#include "sequencer/sequencer_handle.h"
#include "sequencer/tallies.h"

namespace orvel {

class PushLedger;
class RefAgreementMonitor;

inline constexpr size_t kDefaultSubmitBatchLimit = 256;
// The most ref updates one push may carry (--push-ref-limit).
inline constexpr uint64_t kDefaultPushUpdateLimit = 10000;

// The newcomer audit of review governance; installed by start-up with
// --newcomer-audit. Opaque here except for what the view document reads.
class NewcomerAudit {
 public:
  virtual ~NewcomerAudit() = default;
  // The actor keys the audit holds a first attempt for, when the audit is
  // activated and no failed append has stopped it; none otherwise. Called
  // with "newcomer audit lock" held; the set is immutable, so the caller can
  // read it after the lock is released.
  virtual std::shared_ptr<const CohortKeys> cohort_keys() const { return nullptr; }
};

struct NewcomerAuditSlot {
  std::mutex mutex;  // "newcomer audit lock": guards audit
  std::shared_ptr<NewcomerAudit> audit;
};

// What the run loop records about lag.jsonl, for the view document.
struct LagLogErrors {
  std::optional<std::string> last_error;
  uint64_t failures = 0;
};

struct LagLogErrorSlot {
  std::mutex mutex;  // "lag log error lock": guards errors
  LagLogErrors errors;
};

struct ReviewerConflictGraph {
  std::filesystem::path path;
  uint64_t distance = 0;
};

struct PlatformState {
  PlatformState() = default;
  PlatformState(PlatformState&&) = default;
  PlatformState& operator=(PlatformState&&) = default;
  // Stops the sequencer (what is queued is decided, one last sync) first.
  ~PlatformState();

  // Submitters hold this handle; the running record keeps the thread alive.
  std::shared_ptr<SequencerHandle> handle;
  std::unique_ptr<RunningSequencer> running;

  // Set by later start-up steps; absent here.
  std::optional<std::filesystem::path> op_log_path;
  std::optional<std::filesystem::path> lag_log_path;
  std::optional<std::filesystem::path> reviewers_file;
  std::optional<ReviewerConflictGraph> reviewer_conflict_graph;
  std::optional<std::filesystem::path> review_adjudications;

  // The decider's shared state: view, window, flags, policy paths, key
  // registry, tallies, passkey store, hook slot, open reviews, lag switch.
  PlatformCells cells;
  std::shared_ptr<const NodeKeyPair> node_key;  // signs the node's own ops
  std::shared_ptr<LagState> lag_state;
  size_t batch_limit = kDefaultSubmitBatchLimit;  // --batch-limit replaces it
  uint64_t push_ref_limit = kDefaultPushUpdateLimit;  // --push-ref-limit replaces it
  std::shared_ptr<NewcomerAuditSlot> newcomer_audit = std::make_shared<NewcomerAuditSlot>();
  std::shared_ptr<std::mutex> review_prune_lock = std::make_shared<std::mutex>();  // "review prune lock"
  std::shared_ptr<LagLogErrorSlot> lag_log_errors = std::make_shared<LagLogErrorSlot>();
  // Moves git's ref after a SetRef, DeleteRef or Submit landed through the
  // API (the payload as signed, and its decoding when the caller has one);
  // installed by the start-up of a node that serves repositories, empty
  // otherwise (repos/landing_follow.h).
  std::function<void(std::string_view payload, const ViewOp* decoded)> follow_landing_in_git;
  // Why a signed ref op may not land: its repository is none this node
  // serves, git holds a ref it cannot stand beside, or the repository lacks
  // the object it names (GitLandingFollower::target_faults); nothing when it
  // may; one answer for each op asked, in order (a batch asks once).
  // Installed with follow_landing_in_git.
  std::function<std::vector<std::optional<RefTargetFault>>(const std::vector<const ViewOp*>& ops)> ref_target_faults;
  // The ref the name `ref` of the repository `repo` points to when git holds
  // that name as a symbolic ref (repos/git_symbolic_ref.h: one name's file
  // read, never a listing); nothing when git holds it as a ref of its own,
  // or not at all, or `repo` is no repository under the root; an error text
  // when the name's file cannot be read. A push naming a symbolic ref would
  // move its target past the rules that judged the name: the hook's callback
  // refuses it. Installed with follow_landing_in_git.
  std::function<Result<std::optional<std::string>, std::string>(std::string_view repo, std::string_view ref)>
      symbolic_ref_in_git;
  // Moves git's ref to the log's value for each key ("repo:ref"): the refs a
  // push held and those whose landing through the API had to wait for it,
  // once that push has ended (push_ledger.h); installed with
  // follow_landing_in_git.
  std::function<void(const std::vector<std::string>& keys)> follow_log_in_git;
  // The updates each push through the git gateway got sequenced, until git
  // has finished that push (push_ledger.h); installed with the hook's
  // endpoints by the start-up.
  std::shared_ptr<PushLedger> push_ledger;
  // The refs whose landing the view has and git is still to follow (a
  // signed ref op between its sequencing and git's move, a push's update
  // while its push is open): no ref-agreement difference while in flight
  // (landings_in_flight.h).
  std::shared_ptr<LandingsInFlight> landings = std::make_shared<LandingsInFlight>();
  // The ref agreement of git with the log, shared by readiness and
  // GET /api/ref-agreement (repos/ref_agreement_monitor.h); installed by the
  // start-up of a node that serves repositories.
  std::shared_ptr<RefAgreementMonitor> ref_agreement;
  // Review governance's functions; the start-up replaces the defaults.
  std::shared_ptr<const GovernanceServices> governance =
      std::make_shared<const GovernanceServices>(default_governance_services());

  // git over ssh: settles the push `push` (repos/push_settle.h) once the
  // receive-pack behind `receive_pack` (open_process) has ended, on a watch
  // thread; installed by the start-up of a node that serves repositories,
  // empty otherwise. The destructor empties it first, so no settling runs
  // while the rest is torn down; a push left unsettled keeps its journal.
  std::function<void(UniqueFd receive_pack, const std::string& push)> settle_when_git_ends;

  // The landing gate over the same cells, for readers outside the sequencer.
  LandingGate gate() const { return LandingGate(cells); }
  // Stores the protected-refs path the gate reads (start-up, --protected-refs).
  void install_protected_refs(std::optional<std::filesystem::path> path) {
    cells.protected_refs_path->set(std::move(path), describe_protected_refs);
  }
  // Gives the ownership gate the node's ACL file, the one the grants in force
  // of requests are read from (start-up, only with --require-review,
  // --protected-refs and --acl-file together).
  void set_ownership_acl(std::shared_ptr<AclState> acl) { cells.ownership_acl->set(std::move(acl)); }
  ContentHash node_id() const { return node_key->key_hash(); }
};

class LogReplay;

using ArchiveLapsedReviews = std::function<RetentionOutcome(PlatformState&)>;

// Optional parts of the start, for what later subsystems and tests provide.
struct SequencerStartOptions {
  // Review retention's run at start; without it nothing is archived at start.
  ArchiveLapsedReviews archive_lapsed_reviews;
  std::shared_ptr<const SequencerClock> clock;  // the system's when absent
  // How many signature checks the submitting threads may run at once; 0 is
  // one fewer than the process's usable cores.
  unsigned parallel_early_checks = 0;
  // The log as the pass that opened it already replayed it (its visitor), so
  // the start reads no record again; its retention setting and stamp are the
  // ones that count. Without it every record is read from the store here.
  LogReplay* replayed = nullptr;
};

// Starts the sequencer over `op_log`. Every argument is released on an error
// before the thread starts (the node key's secret half is wiped).
Result<PlatformState, std::string> start_sequencer(KeyRing key_ring, std::unique_ptr<OpLogStore> op_log,
                                                   NodeKeyPair node_key,
                                                   std::optional<std::filesystem::path> keys_file,
                                                   std::optional<ReviewRetentionConfig> retention,
                                                   SequencerStartOptions options = {});

}  // namespace orvel
