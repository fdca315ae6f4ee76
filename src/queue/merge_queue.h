// MergeQueue and its round: proposals landed onto one target in trains.
//
// A round takes the pending entries in trains of `train_size`, merges each
// speculatively onto the state the entries before it produced, runs one CI job
// per speculative state (all jobs of a train in one executor call), records
// each verdict as a RecordCheck op, and lands the longest prefix of the train
// whose jobs all passed. A conflicting, already landed or failed entry is
// rejected; the entries behind a failed one go back to the queue and meet a
// smaller train. An entry the backend cannot merge (Unmergeable: git's
// reason, a checkout limit) is rejected with a Failed check on its subject
// and the train goes on without it; only a backend that cannot work at all
// (Failed) stops the round. The round ends when nothing is pending or stops early
// ("stalls") with a text that says why. It never fails as a whole.
//
// The train size grows by one per landed entry up to `max_train` and halves
// after a failed job that no other entry depends on; it stays within
// 1..max_train.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oplog/op_entry.h"
#include "queue/differential_job.h"
#include "queue/lander.h"
#include "queue/queue_entry.h"
#include "queue/queue_hook.h"
#include "queue/queue_submitter.h"
#include "queue/reject_reason.h"
#include "queue/speculator.h"
#include "view/view_op.h"

namespace orvel {

// What every job of a train is run with (the node fills it from the CI
// command file).
struct JobSettings {
  std::vector<std::string> command;    // the program, then its arguments
  std::optional<JobDuration> timeout;  // absent: 600 seconds per job
  JobEnv env;
};

inline constexpr JobDuration kDefaultJobTimeout = std::chrono::seconds(600);

// The payload bytes to submit and the author signature over them.
struct SignedQueueOp {
  std::string payload;
  Witness author;
};
// Given the channel and an op, signs it (the node's signer scopes it first).
using QueueSigner = std::function<SignedQueueOp(const std::string& channel, const ViewOp& op)>;

// How job verdicts are recorded in the op log.
struct QueueRecorder {
  std::string reporter;  // the channel of the check ops and their `reporter` ("node/queue")
  std::string check;     // the check name ("ci/queue")
  std::optional<std::string> target_ref;
  std::shared_ptr<const QueueSigner> signer;  // absent: unsigned compact JSON
};

struct QueueRoundResult {
  std::vector<uint64_t> merged;                             // landed ordinals, in landing order
  std::vector<std::pair<uint64_t, RejectReason>> rejected;  // in the order of rejection
  std::string tip;                                          // the queue's state at the end
  std::vector<std::string> unreported_checks;               // refusal texts of check ops
  std::optional<std::string> stalled;                       // why entries are still pending
};

inline constexpr uint32_t kDefaultMaxTrain = 20;

// The evidence of the Failed check an Unmergeable entry gets on its subject,
// before the reason.
inline constexpr std::string_view kUnmergeableEvidencePrefix = "cannot merge: ";

// The queue a round works on; a round holds it exclusively.
class MergeQueue {
 public:
  // `state` is the current tip; every other field starts as documented below.
  MergeQueue(std::string state, std::unique_ptr<Speculator> speculator);

  std::string state;                  // the tip the next train builds on
  std::deque<QueueEntry> pending;     // front first
  JobSettings job_settings;           // empty command, no timeout, empty environment
  std::optional<QueueRecorder> recorder;  // absent
  std::unique_ptr<Speculator> speculator;
  std::shared_ptr<QueueHook> hook;    // NullHook
  std::unique_ptr<Lander> lander;     // WorkspaceLander
  uint32_t train_size = kDefaultMaxTrain;
  uint32_t max_train = kDefaultMaxTrain;  // never below 1
  std::map<std::string, std::string> memo;  // memo key -> speculative state
  std::set<std::string> landed;       // diff fingerprints of landed entries
};

// The memo key of merging `subject` (made against `base`) onto `state`: the
// digest text of the TreeEntry Conflict record over the store names of the
// three texts.
std::string queue_memo_key(const std::string& base, const std::string& state, const std::string& subject);

QueueRoundResult run_queue_round(MergeQueue& queue, JobExecutor& executor, QueueSubmitter& sequencer);

}  // namespace orvel
