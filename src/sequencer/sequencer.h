// Sequencer: the one thread that writes the op log.
//
// It takes queued requests in batches of at most 256, orders each batch fairly
// by actor, decides each request through the Decider, appends every accepted
// op as an OpEntry and applies it at once, so later requests of the batch are
// decided against the updated state. After the batch it starts one sync for
// everything it appended (group commit) and only once that sync succeeded
// acknowledges those requests; a refused request is answered at once.
//
// Pipelined syncs. The store writes a batch out when its sync starts; the
// wait for the disk runs on the SyncWorker thread while the sequencer decides
// the next batches. The sequencer takes the outcome back, hands the entries to
// after_durable and answers their submitters as soon as it sees the sync done
// (checked after every decision, and while it waits for requests: the end of
// a sync ends that wait), then at once starts one sync for every entry decided
// meanwhile, however many batches they came in. When it sees the sync done in
// the middle of a batch it does not leave the disk idle until the batch ends:
// the next sync starts at the first point of the batch's order where no
// group (one actor's requests, or one submitted batch) is part decided, and
// the rest of the batch shares the sync after it. One sync is in flight at a
// time, and entries are acknowledged in append order. A store that cannot
// hand its wait over syncs in place and every batch is acknowledged before
// the next one.
//
// Acknowledging. The sequencer hands a durable batch's entries on
// (after_durable) and records their lag samples itself, then passes the
// replies to its ReplyLane, which wakes the submitters while the sequencer
// decides on: no acceptance is sent before its entry is durable and handed
// on, and batches are answered in append order. Refusals are sent by the
// sequencer thread at once, but one: a refusal of signed bytes that already
// landed (Decider::refused_copy_of) names that entry as the op's place, so
// while the entry is not yet durable the refusal is held and sent just after
// the sync that covers it; should that sync fail, the held request gets the
// sync's failure instead, as the entry's own submitter does. No answer names
// an entry a crash could still lose.
//
// States:
//   running  - each batch appends, applies, syncs once and acknowledges. An
//              op whose entry is longer than a log line (the store's TooLong)
//              is refused for itself ("op not recorded: ...") and the writer
//              stays running: that is the op's fault, never the disk's.
//   stopped  - entered on the first failed append or failed sync (a batch
//              decided while the failing sync was in flight is refused too,
//              as its own sync can no longer succeed): the shared
//              `stopped` flag is set, every later request is refused with
//              "log is not durable: writer stopped accepting", nothing more is
//              appended; the run loop exits with status 75 on the flag.
//   failed   - something escaped the loop (an exception from the decider, the
//              store or the lag sink): the flag is set, the request queue is
//              closed, every request taken or still queued is refused with the
//              same text, and the thread ends. Later submitters find the queue
//              closed and get the same refusal: no one waits for ever.
//   ended    - the request queue was closed (the running record stopped it, or
//              every sender went): what was queued is decided, one last sync
//              is made, and the thread ends.
//
// Lock order on the sequencer thread: the thread holds no lock of its own
// across a batch. The decider takes its own locks inside check and apply;
// per acknowledged entry record_lag_sample takes "gate lock", releases it,
// then takes "lag state lock" (lag.h); the quota's mutex and the queue lock
// are leaf locks, each taken alone; a reply channel takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "oplog/op_log_store.h"
#include "sequencer/decider.h"
#include "sequencer/fairness_quota.h"
#include "sequencer/lag.h"
#include "sequencer/lag_event.h"
#include "sequencer/mpsc_queue.h"
#include "sequencer/reply_lane.h"
#include "sequencer/sequencer_clock.h"
#include "sequencer/sequencer_handle.h"
#include "sequencer/sync_worker.h"

namespace orvel {

inline constexpr size_t kSequencerBatchLimit = 256;

class Sequencer {
 public:
  Sequencer(MpscReceiver<SequencerMessage> requests, FairnessQuota quota,
            std::unique_ptr<LagSink> lag_sink, std::unique_ptr<Decider> decider,
            std::unique_ptr<OpLogStore> store, std::shared_ptr<std::atomic<bool>> stopped,
            std::shared_ptr<LagState> lag_state,
            std::shared_ptr<const SequencerClock> clock = system_sequencer_clock(),
            size_t batch_limit = kSequencerBatchLimit);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;
  // Releases the decider, then the store (which flushes and closes its
  // files), then the lag sink, then the shares of the quota and lag state.
  ~Sequencer();

 private:
  friend void run_sequencer(Sequencer& sequencer);

  struct Ack {
    ReplySender<SequencerReply> reply;
    ContentHash hash;
    std::chrono::nanoseconds decision_latency{0};
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point taken_up;
    uint64_t waiter = 0;
  };

  void run();
  std::optional<SequencerMessage> next_request();
  bool run_batch();
  void order_batch();
  void decide(SequencerMessage& message);
  // Ends a batch: starts its sync, or acknowledges at once what cannot wait.
  void start_batch_sync();
  // Takes the started sync's outcome back and acknowledges its batch.
  void finish_started_sync();
  void acknowledge(std::vector<Ack>& acks, Status<OpLogError> synced);
  void release(SequencerMessage& message);
  // Sends held refusals whose entry is durable now; with a failure, every
  // held refusal gets that text instead.
  void release_held(const std::string* failure);
  void enter_stopped();
  void fail_stop() noexcept;
  void record_decision(LagEvent::Decision event, std::chrono::steady_clock::time_point t0);

  MpscReceiver<SequencerMessage> requests_;
  FairnessQuota quota_;
  std::unique_ptr<LagSink> lag_sink_;
  std::unique_ptr<Decider> decider_;
  std::unique_ptr<OpLogStore> store_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<LagState> lag_state_;
  std::shared_ptr<const SequencerClock> clock_;
  size_t batch_limit_;

  bool stopped_mark_ = false;  // local; once set never cleared
  bool sync_failed_ = false;   // a sync failed; once set never cleared
  uint64_t durable_len_ = 0;   // entries below this seq are durable

  // Refusals naming an entry that was not yet durable when they were decided.
  struct Held {
    ReplySender<SequencerReply> reply;
    SequencerReply answer;
    uint64_t waits_for = 0;  // the seq that must be durable first
  };
  std::vector<Held> held_;

  // Per-batch working state, kept between batches only to reuse memory.
  std::vector<SequencerMessage> batch_;
  std::vector<size_t> order_;
  std::vector<Ack> acks_;          // the batch being decided
  std::vector<Ack> syncing_acks_;  // the batch whose sync is in flight
  std::vector<LandedEntry> landed_;
  std::vector<ReplyLane::Outgoing> outgoing_;  // a durable batch's replies, for the lane
  std::unordered_map<const std::string*, size_t> group_of_actor_;
  std::vector<std::vector<size_t>> groups_;
  // Per position of order_: true where every group begun so far is complete
  // (no submitted batch is left part decided), so a sync may start there.
  std::vector<char> group_run_ends_;
  std::vector<size_t> group_at_;    // per batch index: its group
  std::vector<size_t> group_last_;  // per group: the position of its last member
  ReplyLane replies_{ReplyFanout::default_helpers()};
  SyncWorker sync_worker_;
};

// The sequencer thread's body. Returns once the request queue is closed and
// drained (after one last sync_log, whose result is ignored), or after the
// writer failed (see "failed" above). Never throws.
void run_sequencer(Sequencer& sequencer);

// The running-sequencer record: keeps the request queue open and the thread
// running for as long as it exists. Destroying it stops the writer in order:
// the queue is closed to new requests, the thread decides what was already
// queued, makes its last sync and ends, and the destructor waits for it.
class RunningSequencer {
 public:
  RunningSequencer(MpscSender<SequencerMessage> requests, std::shared_ptr<std::atomic<bool>> stopped,
                   std::shared_ptr<LagState> lag_state, FairnessQuota quota, std::thread thread);
  RunningSequencer(const RunningSequencer&) = delete;
  RunningSequencer& operator=(const RunningSequencer&) = delete;
  RunningSequencer(RunningSequencer&&) = delete;
  RunningSequencer& operator=(RunningSequencer&&) = delete;
  ~RunningSequencer();

  // Stops the writer in order and waits for its thread; later calls do nothing.
  void stop();

  bool stopped() const { return stopped_->load(std::memory_order_relaxed); }
  LagState& lag_state() const { return *lag_state_; }
  const FairnessQuota& quota() const { return quota_; }

 private:
  MpscSender<SequencerMessage> requests_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<LagState> lag_state_;
  FairnessQuota quota_;
  std::thread thread_;
};

// What spawn_sequencer_thread needs. A missing lag sink is one that is always
// off; a missing lag state or clock is a fresh state and the system clock.
struct SequencerSetup {
  std::unique_ptr<Decider> decider;
  std::unique_ptr<OpLogStore> store;
  std::unique_ptr<LagSink> lag_sink;
  std::shared_ptr<LagState> lag_state;
  FairnessQuota quota;
  std::shared_ptr<const SequencerClock> clock;
  size_t batch_limit = kSequencerBatchLimit;
  // Installed on the handle: runs on every submitting thread (sequencer_handle.h).
  std::shared_ptr<const RequestPreparer> preparer;
};

struct StartedSequencer {
  std::shared_ptr<SequencerHandle> handle;
  std::unique_ptr<RunningSequencer> running;
};

// Builds the sequencer and starts its thread (fatal "failed to spawn thread"
// when the system cannot start one).
StartedSequencer spawn_sequencer_thread(SequencerSetup setup);

}  // namespace orvel
