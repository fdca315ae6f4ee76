// QueueEntry and TrainMember: a proposal waiting in a merge queue, and a
// proposal together with the speculative state a train gave it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

struct QueueEntry {
  std::string id;       // the proposal's identity (the node: its ref key)
  std::string base;     // the state the proposal was made against
  std::string subject;  // the proposal's own state (the node: its commit id)
  std::vector<uint64_t> depends;  // ordinals of the entries this one depends on
  uint64_t ordinal = 0;           // results and dependencies name entries by it

  bool operator==(const QueueEntry&) const = default;
};

// Member k's state is the merge of its subject onto member k-1's state
// (member 0's onto the queue's state): it holds the changes of members 0..k.
struct TrainMember {
  QueueEntry entry;
  std::string state;

  bool operator==(const TrainMember&) const = default;
};

}  // namespace orvel
