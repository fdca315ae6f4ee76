/*
 * Lands a train's ready members in order and folds each landing into the queue's state, stopping
 * at the first refusal or stall; the default lander submits one encoded op per entry.
 */
#include "queue/landing.h"

#include <algorithm>

#include "view/op_encode.h"

namespace orvel {

LandOutcome WorkspaceLander::land(QueueSubmitter& sequencer, const QueueEntry& entry, const ContentHash& state,
                                  const std::string&) {
  ViewOp op;
  op.kind = op::SetWorkspaceHead{entry.id, state, std::nullopt};
  Result<QueueLanding, std::string> r = sequencer.submit(entry.id, encode_view_op(op), std::nullopt);
  if (!r) return LandOutcome::refused(std::move(r.error()));
  return LandOutcome::landed();
}

Status<std::string> land_ready_entries(MergeQueue& queue, QueueSubmitter& sequencer, std::deque<TrainMember>& ready,
                                       std::vector<uint64_t>& merged, const std::string& reason) {
  while (!ready.empty()) {
    TrainMember member = std::move(ready.front());
    ready.pop_front();
    ContentHash id = queue.speculator->state_id(member.state);
    LandOutcome outcome = queue.lander->land(sequencer, member.entry, id, member.state);
    if (outcome.kind == LandOutcome::Kind::Refused) {
      // Put back at the front so `ready` keeps its landing order; the queue's state and `merged`
      // are untouched for this member.
      ready.push_front(std::move(member));
      return Err("landing refused: " + outcome.text);
    }
    // A stalled landing is in the log too, so it is recorded in full before its text is returned
    // below.
    queue.state = member.state;
    queue.landed.insert(queue.speculator->diff_fingerprint(member.entry));
    merged.push_back(member.entry.ordinal);
    // With max_train 8, a size of 7 grows to 8 and is reported; at 8 it stays 8 and no event is
    // made.
    uint32_t grown = std::min(queue.train_size + 1, queue.max_train);
    if (grown != queue.train_size) {
      WindowResize event{queue.train_size, grown, reason};
      queue.train_size = grown;
      queue.hook->record(std::move(event));
    }
    if (outcome.kind == LandOutcome::Kind::LandedStalled) return Err(std::move(outcome.text));
  }
  return Ok{};
}

}  // namespace orvel
