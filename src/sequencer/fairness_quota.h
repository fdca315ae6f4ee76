// FairnessQuota: at most `limit` undecided requests per actor, so that one
// actor cannot fill the sequencer's unbounded queue.
//
// The submit operations admit a request's actor before queueing it
// (admit_actor); the sequencer thread releases it once the request is decided,
// accepted or refused (release_quota). Every undecided request of one actor
// holds the same key object as its QuotaGuard, and the sequencer groups a
// batch by that identity.
//
// Entries at zero stay in the map while it holds 1024 actors or fewer, so a
// returning actor usually finds its old key; in a larger map an entry is
// removed when its count falls to zero.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

inline constexpr uint64_t kFairnessQuotaLimit = 512;
inline constexpr size_t kQuotaMapKeepsIdleActors = 1024;

// The actor key the quota counted for one request: the map's own shared,
// immutable text object for that actor.
using QuotaGuard = std::shared_ptr<const std::string>;

class FairnessQuota {
 public:
  explicit FairnessQuota(uint64_t limit = kFairnessQuotaLimit);

  // Copies share the same map and limit.
  FairnessQuota(const FairnessQuota&) = default;
  FairnessQuota& operator=(const FairnessQuota&) = default;

  uint64_t limit() const { return limit_; }

  // Inspection, for status reports and tests: the actor's current count
  // (nothing when it has no entry) and the number of entries in the map.
  std::optional<uint64_t> count_of(std::string_view actor) const;
  size_t actors() const;

 private:
  friend Result<QuotaGuard, std::string> admit_actor(const FairnessQuota& quota, std::string_view actor);
  friend void release_quota(const FairnessQuota& quota, const QuotaGuard& guard);

  struct ByText {
    using is_transparent = void;
    static std::string_view text(const QuotaGuard& k) { return *k; }
    static std::string_view text(std::string_view k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return text(a) < text(b); }
  };

  struct Counts {
    // The quota's mutex: guards `by_actor`. Taken for one lookup and update at
    // a time, never while waiting for anything else; a leaf lock.
    std::mutex mu;
    std::map<QuotaGuard, uint64_t, ByText> by_actor;
  };

  std::shared_ptr<Counts> counts_;
  uint64_t limit_;
};

// Counts one more undecided request of `actor`, or refuses with the quota's
// text. A refusal leaves the map unchanged.
Result<QuotaGuard, std::string> admit_actor(const FairnessQuota& quota, std::string_view actor);

// Counts one request of the guard's actor as decided. A guard whose actor has
// no entry is ignored; a count never goes below zero.
void release_quota(const FairnessQuota& quota, const QuotaGuard& guard);

}  // namespace orvel
