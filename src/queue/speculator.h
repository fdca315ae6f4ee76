// Speculator: the merge backend of a queue round.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oplog/content_hash.h"
#include "queue/queue_entry.h"

namespace orvel {

struct Violation {
  std::vector<std::string> reverted;
  std::vector<std::string> injected;
  bool operator==(const Violation&) const = default;
};

struct SpeculationOutcome {
  struct Merged {
    std::string state;  // the new speculative state
    bool operator==(const Merged&) const = default;
  };
  struct Conflict {
    bool operator==(const Conflict&) const = default;
  };
  struct Unsafe {  // refused by a safety strategy (the git backend never says this)
    std::string strategy;
    Violation violation;
    bool operator==(const Unsafe&) const = default;
  };
  struct Failed {  // the backend could not work at all (not the subject's doing)
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Unmergeable {  // the backend cannot merge this subject: why (git's reason, a limit)
    std::string reason;
    bool operator==(const Unmergeable&) const = default;
  };

  std::variant<Merged, Conflict, Unsafe, Failed, Unmergeable> value;
  bool operator==(const SpeculationOutcome&) const = default;
};

// Used by one round at a time, from the round's thread.
class Speculator {
 public:
  virtual ~Speculator() = default;

  // Names the backend in the round's stall text ("git").
  virtual std::string name() const = 0;
  // Merges `subject` onto `state`; `base` is the entry's base, which a backend
  // may use or ignore.
  virtual SpeculationOutcome speculate(const std::string& base, const std::string& state,
                                       const std::string& subject) = 0;
  // Equal for two entries exactly when they carry the same change.
  virtual std::string diff_fingerprint(const QueueEntry& entry) = 0;
  // The ContentHash naming a speculative state. A text that is no state of
  // this backend is a programming error and stops the process.
  virtual ContentHash state_id(const std::string& state) = 0;
  // The ContentHash a check on the subject itself names (an Unmergeable
  // rejection's check); nothing when the backend has no such name.
  virtual std::optional<ContentHash> subject_id(const std::string&) { return std::nullopt; }
  // Whether `subject` is already contained in `tip` (landed before). The
  // round asks when a merge gave back the state it was made on; such an entry
  // is rejected AlreadyLanded and gets no job and no op. A backend that
  // cannot tell answers false.
  virtual bool already_contains(const std::string& tip, const std::string& subject) = 0;
};

}  // namespace orvel
