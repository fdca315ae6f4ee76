/*
 * Turns an opened op log into a running sequencer and tears it down again. The log is folded, one
 * record after another, into a replay object whose results are moved into the shared cells. The
 * decider and the early checker are then built over those cells and handed to the sequencer
 * thread. What comes back is a PlatformState that owns the running record and the same cells, so
 * request threads and the decider work on one set of state.
 */
#include "node/platform/platform_state.h"

#include <cstdio>

#include "common/json_text.h"
#include "node/platform/early_check.h"
#include "node/platform/log_replay.h"
#include "node/platform/node_decider.h"
#include "sequencer/fairness_quota.h"
#include "view/apply_op.h"
#include "view/op_decode.h"
#include "view/replay.h"

namespace orvel {

namespace {

std::string replay_failure(uint64_t seq, ViewError error) {
  return "replay: " + ReplayError{seq, std::move(error)}.text();
}

// Wraps a log error as a ViewError with empty text, the detail being in `log`, so that unreadable
// and misnumbered records are reported through replay_failure too.
ViewError log_failure(OpLogError error) {
  ViewError v = ViewError::text(ViewError::Kind::Log, {});
  v.log = std::move(error);
  return v;
}

}  // namespace

PlatformState::~PlatformState() {
  // `running` is null in a default-constructed or moved-from state, so only the last holder stops
  // the sequencer.
  settle_when_git_ends = nullptr;
  if (running) running->stop();
}

Result<PlatformState, std::string> start_sequencer(KeyRing key_ring, std::unique_ptr<OpLogStore> op_log,
                                                   NodeKeyPair node_key,
                                                   std::optional<std::filesystem::path> keys_file,
                                                   std::optional<ReviewRetentionConfig> retention,
                                                   SequencerStartOptions options) {
  std::shared_ptr<const SequencerClock> clock = options.clock ? options.clock : system_sequencer_clock();

  // 1. The node key.
  if (auto registered = register_key(key_ring, node_key.public_key()); !registered)
    return Err("register node key: " + registered.error().debug());

  // 2, 3 and 5. Fresh state, the replay of every record into the view and
  // the tallies and, in the same pass, the window of the newest entries:
  // either done already by the pass that opened the log, or done here from
  // the store.
  std::optional<LogReplay> own_replay;
  // Points at the caller's replay or at `own_replay`, which is declared outside the branch so that
  // it outlives the loop.
  LogReplay* replay = options.replayed;
  if (!replay) {
    std::optional<std::chrono::steady_clock::time_point> replay_stamp;
    // Read once before the loop, so one monotonic stamp serves the whole replay.
    if (retention && retention->lapse_after) replay_stamp = clock->monotonic_now();
    replay = &own_replay.emplace(retention, replay_stamp);
    const uint64_t len = op_log->log_len();
    for (uint64_t seq = 0; seq < len; ++seq) {
      Result<OpEntry, OpLogError> entry = op_log->read_entry_checked(seq);
      if (!entry) return Err(replay_failure(seq, log_failure(std::move(entry.error()))));
      // A record must sit at its own seq: one read at 7 that carries 9 ends the start with "the
      // record at 7 carries seq 9".
      if (entry->seq != seq) {
        return Err(replay_failure(seq, log_failure(OpLogError::corrupt("the record at " + std::to_string(seq) +
                                                                       " carries seq " + std::to_string(entry->seq)))));
      }
      // Decoded before the entry is moved away. A decoding error is not returned here but handed
      // to fold with its entry; the outcome is checked once, at finish.
      Result<ViewOp, ViewError> op = decode_view_op(entry->payload);
      replay->fold(std::move(*entry), std::move(op));
    }
  }
  Result<ReplayedLog, std::string> replayed = std::move(*replay).finish(op_log->log_len(), op_log->log_head());
  if (!replayed) return Err(std::move(replayed.error()));

  // 6. Key names.
  std::optional<FileTime> keys_file_mtime;
  KeyRegistry registry = KeyRegistry::not_configured();
  if (keys_file) {
    // Taken before the parse: if the file is rewritten in between, the time on record is the older
    // one, and a later comparison still shows a change.
    keys_file_mtime = file_modification_time(*keys_file);
    auto parsed = parse_trusted_keys(*keys_file);
    registry = parsed ? build_key_registry(*parsed) : KeyRegistry::unavailable();
  }

  // 4 and 7. The shared cells.
  PlatformCells cells;
  cells.view = std::make_shared<ViewCell>(std::move(replayed->view));
  cells.window = std::make_shared<WindowCell>(std::move(replayed->window));
  cells.key_registry = std::make_shared<SharedKeyRegistry>(std::move(registry));
  cells.concentration->tally = std::move(replayed->concentration);
  cells.workspace_tally->tally = std::move(replayed->workspace_tally);
  cells.ref_holdings->holdings = std::move(replayed->ref_holdings);
  // Without open reviews from the replay the pointer stays null, which also skips the retention
  // run at the end.
  if (replayed->open_reviews) {
    cells.open_reviews = std::make_shared<OpenReviewsCell>();
    cells.open_reviews->queue = std::move(*replayed->open_reviews);
  }
  // The node key was registered above, so the ring already holds it when it becomes immutable. The
  // cell and the decider start from this same ring.
  auto ring = std::make_shared<const KeyRing>(std::move(key_ring));
  cells.key_ring = std::make_shared<KeyRingCell>(ring);
  cells.clock = clock;

  // 8 to 10. The decider and the sequencer thread.
  auto lag_state = std::make_shared<LagState>(kLagGate, clock);
  SequencerSetup setup;
  setup.decider = std::make_unique<NodeDecider>(std::string(node_key.public_key()), keys_file, keys_file_mtime,
                                                std::move(ring), cells, std::move(replayed->logged));
  setup.store = std::move(op_log);
  setup.lag_sink = std::make_unique<LagSwitch>(cells.lag_switch);
  setup.lag_state = lag_state;
  setup.quota = FairnessQuota(kFairnessQuotaLimit);
  setup.clock = clock;
  // Gets the ring's cell, not the ring itself, so a ring replaced later can be seen by the
  // submitting threads.
  setup.preparer = std::make_shared<EarlyChecker>(cells.key_ring, cells.passkey_store, options.parallel_early_checks);
  StartedSequencer started = spawn_sequencer_thread(std::move(setup));

  // 11. The platform state.
  PlatformState state;
  state.handle = std::move(started.handle);
  state.running = std::move(started.running);
  state.cells = std::move(cells);
  state.node_key = std::make_shared<const NodeKeyPair>(node_key);
  state.lag_state = std::move(lag_state);

  // 12. Review retention once, before anything is served.
  if (state.cells.open_reviews && options.archive_lapsed_reviews) {
    RetentionOutcome outcome = options.archive_lapsed_reviews(state);
    // The refused reviews stay queued for the next pass; the node serves.
    if (!outcome.errors.empty()) {
      std::fprintf(stderr, "orvel: review retention failed during startup: %s\n",
                   json_text(nlohmann::json(outcome.errors)).c_str());
    }
  }
  // Moved into the result, which leaves `running` null here, so destroying the local does not stop
  // the thread just started.
  return state;
}

}  // namespace orvel
