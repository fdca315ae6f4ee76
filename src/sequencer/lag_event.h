// LagEvent: one lag event of the sequencer side, and LagSink, where events go.
//
// The sequencer makes a Decision per decided request and a QueueDepth per
// batch of more than one request; the admission check makes a CasFailure per
// failed head compare-and-swap. The lag journal writes them as JSON lines
// (lag_journal.h gives the line layout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvel {

struct LagEvent {
  struct Decision {
    std::optional<uint64_t> seq;  // present only when the op was appended
    std::string workspace;        // the request's channel
    std::optional<std::string> actor_id;
    std::optional<std::string> op_type;
    std::optional<std::string> reject_reason;  // the refusal text sent to the submitter
    std::optional<std::string> parent;         // digest text of the head the entry was built on
    uint64_t decision_latency_us = 0;
    bool accepted = false;

    bool operator==(const Decision&) const = default;
  };
  struct QueueDepth {
    uint64_t depth = 0;  // requests drained into one batch

    bool operator==(const QueueDepth&) const = default;
  };
  struct CasFailure {
    std::string workspace;
    std::optional<std::string> expected;
    std::optional<std::string> actual;

    bool operator==(const CasFailure&) const = default;
  };

  std::variant<Decision, QueueDepth, CasFailure> value;

  bool operator==(const LagEvent&) const = default;
};

class LagSink {
 public:
  virtual ~LagSink() = default;  // the release step
  // Hands one event on; never reports a failure to the caller.
  virtual void record(LagEvent event) = 0;
  // Whether recorded events go anywhere; callers build no event when false.
  virtual bool enabled() const = 0;
};

}  // namespace orvel
