// RejectReason: why an entry left the queue without landing.
//
// Text form (what the queue endpoint shows as `why`):
//   Conflict
//   CiFailure
//   SafetyViolation { strategy: "s", violation: Violation { reverted: ["a", "b"], injected: [] } }
//   DependencyEjection { on: 5 }
//   AlreadyLanded
//   Unmergeable { reason: "fatal: refusing to merge unrelated histories" }
// Texts are quoted with '"' and '\' escaped and control characters as escapes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "queue/speculator.h"

namespace orvel {

struct RejectReason {
  struct Conflict {
    bool operator==(const Conflict&) const = default;
  };
  struct CiFailure {
    bool operator==(const CiFailure&) const = default;
  };
  struct SafetyViolation {
    std::string strategy;
    Violation violation;
    bool operator==(const SafetyViolation&) const = default;
  };
  struct DependencyEjection {
    uint64_t on = 0;  // ordinal of the entry whose job failed
    bool operator==(const DependencyEjection&) const = default;
  };
  struct AlreadyLanded {
    bool operator==(const AlreadyLanded&) const = default;
  };
  // The backend could not merge the entry: git's reason, or the checkout
  // limit it would pass.
  struct Unmergeable {
    std::string reason;
    bool operator==(const Unmergeable&) const = default;
  };

  // Declaration order is the variant order; do not reorder.
  std::variant<Conflict, CiFailure, SafetyViolation, DependencyEjection, AlreadyLanded, Unmergeable> value;
  bool operator==(const RejectReason&) const = default;
};

std::string reject_reason_text(const RejectReason& reason);

}  // namespace orvel
