#include "node/platform/platform_state.h"

#include <cstdio>

#include "common/json_text.h"
#include "node/platform/early_check.h"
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

ViewError log_failure(OpLogError error) {
  ViewError v = ViewError::text(ViewError::Kind::Log, {});
  v.log = std::move(error);
  return v;
}

}  // namespace

PlatformState::~PlatformState() {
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

  // 2. Fresh state.
  MaterializedView view;
  ConcentrationTally concentration;
  WorkspaceTally workspace_tally;
  std::optional<OpenReviewQueue> open_reviews;
  std::optional<std::chrono::steady_clock::time_point> replay_stamp;
  if (retention) {
    open_reviews.emplace();
    open_reviews->config = *retention;
    if (retention->lapse_after) replay_stamp = clock->monotonic_now();
  }

  // 3 and 5. Replay every record into the view and the tallies and, in the
  // same pass, load the newest ones into the window. An entry waits in `held`
  // until its successor names its hash; the newest one takes the log's head.
  const uint64_t len = op_log->log_len();
  const uint64_t first = len > kRecentEntriesCapacity ? len - kRecentEntriesCapacity : 0;
  RecentEntriesWindow window(first, kRecentEntriesCapacity, static_cast<size_t>(len - first));
  std::optional<OpEntry> held;
  for (uint64_t seq = 0; seq < len; ++seq) {
    Result<OpEntry, OpLogError> entry = op_log->read_entry_checked(seq);
    if (!entry) return Err(replay_failure(seq, log_failure(std::move(entry.error()))));
    if (entry->seq != seq) {
      return Err(replay_failure(seq, log_failure(OpLogError::corrupt("the record at " + std::to_string(seq) +
                                                                     " carries seq " + std::to_string(entry->seq)))));
    }
    Result<ViewOp, ViewError> op = decode_view_op(entry->payload);
    if (!op) return Err(replay_failure(seq, std::move(op.error())));
    if (Status<ViewError> applied = apply_op(view, *op); !applied)
      return Err(replay_failure(seq, std::move(applied.error())));
    fold_concentration(concentration, *entry, *op, view);
    note_workspace_owner(workspace_tally, entry->workspace, *op);
    if (open_reviews) track_open_review(*open_reviews, *op, replay_stamp);
    if (seq < first) continue;
    if (held) {
      ContentHash hash = entry->parent ? *entry->parent : entry_hash(*held);
      remember_window_entry(window, std::move(*held), hash);
    }
    held = std::move(*entry);
  }
  if (held) {
    std::optional<ContentHash> head = op_log->log_head();
    ContentHash hash = head ? std::move(*head) : entry_hash(*held);
    remember_window_entry(window, std::move(*held), hash);
    held.reset();
  }

  // 6. Key names.
  std::optional<FileTime> keys_file_mtime;
  KeyRegistry registry = KeyRegistry::not_configured();
  if (keys_file) {
    keys_file_mtime = file_modification_time(*keys_file);
    auto parsed = parse_trusted_keys(*keys_file);
    registry = parsed ? build_key_registry(*parsed) : KeyRegistry::unavailable();
  }

  // 4 and 7. The shared cells.
  PlatformCells cells;
  cells.view = std::make_shared<ViewCell>(std::move(view));
  cells.window = std::make_shared<WindowCell>(std::move(window));
  cells.key_registry = std::make_shared<SharedKeyRegistry>(std::move(registry));
  cells.concentration->tally = std::move(concentration);
  cells.workspace_tally->tally = std::move(workspace_tally);
  if (open_reviews) {
    cells.open_reviews = std::make_shared<OpenReviewsCell>();
    cells.open_reviews->queue = std::move(*open_reviews);
  }
  auto ring = std::make_shared<const KeyRing>(std::move(key_ring));
  cells.key_ring = std::make_shared<KeyRingCell>(ring);
  cells.clock = clock;

  // 8 to 10. The decider and the sequencer thread.
  auto lag_state = std::make_shared<LagState>(kLagGate, clock);
  SequencerSetup setup;
  setup.decider = std::make_unique<NodeDecider>(std::string(node_key.public_key()), keys_file, keys_file_mtime,
                                                std::move(ring), cells);
  setup.store = std::move(op_log);
  setup.lag_sink = std::make_unique<LagSwitch>(cells.lag_switch);
  setup.lag_state = lag_state;
  setup.quota = FairnessQuota(kFairnessQuotaLimit);
  setup.clock = clock;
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
  return state;
}

}  // namespace orvel
