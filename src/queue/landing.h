// Landing the ready members of a train, and the queue's default lander.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "common/result.h"
#include "queue/lander.h"
#include "queue/merge_queue.h"

namespace orvel {

// Lands `ready` from the front, one member at a time, through the queue's
// lander. Each landed member: the queue's state becomes its state, its
// fingerprint joins `landed`, its ordinal is appended to `merged`, and the
// train size grows by one up to max_train (each change reported to the hook
// with `reason` as cause). A refusal returns "landing refused: {}" with the
// refused member and those after it still in `ready`. A landing that counts
// but stalls (LandOutcome::LandedStalled) is recorded like any landing and its
// text returned as it is.
Status<std::string> land_ready_entries(MergeQueue& queue, QueueSubmitter& sequencer, std::deque<TrainMember>& ready,
                                       std::vector<uint64_t>& merged, const std::string& reason);

// Lands an entry by moving the workspace named by the entry's id with an
// unsigned SetWorkspaceHead (prev absent). The node's sequencer refuses
// unsigned ops; the node replaces this lander with its own.
class WorkspaceLander final : public Lander {
 public:
  std::string name() const override { return "workspace"; }
  LandOutcome land(QueueSubmitter& sequencer, const QueueEntry& entry, const ContentHash& state,
                   const std::string& state_text) override;
};

}  // namespace orvel
