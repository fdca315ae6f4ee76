// Lander: how a queue lands an entry whose job passed.
#pragma once

#include <string>

#include "oplog/content_hash.h"
#include "queue/queue_entry.h"
#include "queue/queue_submitter.h"

namespace orvel {

struct LandOutcome {
  enum class Kind {
    Landed,         // the landing is in the log
    Refused,        // the landing was refused; nothing of it happened
    LandedStalled,  // the landing is in the log, but a step after it failed
                    // (the node: git would not move its ref): the entry counts
                    // as landed and the round stops
  };
  Kind kind = Kind::Landed;
  std::string text;  // Refused: the refusal; LandedStalled: the stall text

  static LandOutcome landed() { return {Kind::Landed, {}}; }
  static LandOutcome refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static LandOutcome landed_stalled(std::string text) { return {Kind::LandedStalled, std::move(text)}; }
  bool operator==(const LandOutcome&) const = default;
};

// `land` makes `state` the landed content for `entry` through the submitter
// and answers only when the outcome is known. It is called once per entry, in
// landing order, never again for an entry that landed, and not at all for the
// entries after a refused one. `state_text` is the speculative state as the
// speculator names it; `state` is its state_id.
class Lander {
 public:
  virtual ~Lander() = default;
  virtual std::string name() const = 0;
  virtual LandOutcome land(QueueSubmitter& sequencer, const QueueEntry& entry, const ContentHash& state,
                           const std::string& state_text) = 0;
};

}  // namespace orvel
