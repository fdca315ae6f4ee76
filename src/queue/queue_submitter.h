// QueueSubmitter: how the merge queue hands its ops to the sequencer.
//
// The queue library knows nothing of the sequencer thread; the node implements
// this with its SequencerHandle (submit_to_sequencer), tests with fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

struct QueueLanding {
  uint64_t seq = 0;  // the entry's position in the log
  ContentHash hash;  // its entry hash
};

class QueueSubmitter {
 public:
  virtual ~QueueSubmitter() = default;
  // Submits one op on `channel` and blocks until it is decided. The error is
  // the refusal text exactly as the sequencer gives it.
  virtual Result<QueueLanding, std::string> submit(const std::string& channel, std::string payload,
                                                   std::optional<Witness> author) = 0;
};

}  // namespace orvel
