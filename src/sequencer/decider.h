// Decider: what the sequencer thread decides each request with.
//
// The sequencer is its only caller, on its own thread: check each request in
// decision order; apply exactly once for each successful append, before the
// next request is checked, so every later check sees the state after it; and,
// after a batch's sync succeeded, after_durable with everything that batch
// appended. The decider takes its own locks inside these calls.
//
// An exception escaping any of these calls stops the writer for good: every
// pending and later submitter is refused with "log is not durable: writer
// stopped accepting" (see sequencer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"
#include "sequencer/sequencer_request.h"

namespace orvel {

// The decider's labels for the op it last checked, for lag events.
struct DecisionLagLabels {
  std::optional<std::string> actor_id;  // the verifying key id
  std::optional<std::string> op_type;   // the op kind name
};

// An entry made durable by a batch's sync.
struct LandedEntry {
  uint64_t seq = 0;
  ContentHash hash;
};

class Decider {
 public:
  // The release step, run when the sequencer thread ends.
  virtual ~Decider() = default;

  // Called once a batch has been taken off the queue, before its first check:
  // every request of the batch was queued before this call. Work that the
  // checks of one batch can share (reading a file that may have changed)
  // belongs here.
  virtual void begin_batch() {}

  // The log the sequencer appends to, handed over once before the first
  // check; it outlives the decider. The decider may read entries from it
  // inside check and apply (on the sequencer thread, so never while an
  // append runs).
  virtual void attach_log(const OpLogStore& log) { (void)log; }

  // Ok to accept; otherwise the text is sent to the submitter unchanged.
  virtual Status<std::string> check(const SequencerRequest& request) = 0;

  // After a check that refused: the entry that landed the same signed bytes,
  // when that is why. The sequencer sends such a refusal only once that
  // entry is durable (a refusal naming an entry a failed sync loses is sent
  // as the sync's failure instead).
  virtual std::optional<EarlierLanding> refused_copy_of() { return std::nullopt; }

  // Folds the just-appended entry (whose hash is the new head) into the
  // decider's state. The entry is the store's and valid only for this call.
  virtual void apply(const OpEntry& entry, const ContentHash& head) = 0;

  // Copies of what the last check noted. Asked only while a lag sink is on.
  virtual DecisionLagLabels decision_lag_labels() = 0;

  // Everything the batch appended, in append order, once its one sync has
  // succeeded and before its submitters are answered. Never called for a
  // batch whose sync failed, nor for a batch that appended nothing. Whatever leaves the process because an op landed
  // (webhook events) is handed on here and not in apply, so no subscriber
  // hears of an op that a failed sync may lose.
  virtual void after_durable(const std::vector<LandedEntry>& landed) { (void)landed; }
};

}  // namespace orvel
