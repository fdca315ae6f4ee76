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

namespace quota_detail {

struct Counts;

// One actor's entry: its key text, immutable, and its count, which belongs to
// the quota that made it and is touched only under that quota's mutex.
struct ActorSlot {
  ActorSlot(const Counts* owner_, std::string_view actor_) : owner(owner_), actor(actor_) {}
  const Counts* const owner;
  const std::string actor;
  uint64_t count = 0;
  bool in_map = true;  // false once the entry was removed from the map
};

}  // namespace quota_detail

// The actor key the quota counted for one request: a shared reference to the
// map's own entry for that actor, so every undecided request of one actor
// holds the same object, and a release needs no lookup.
class QuotaGuard {
 public:
  QuotaGuard() = default;

  const std::string& operator*() const { return slot_->actor; }
  // The identity of the actor's entry; the same for all of its undecided
  // requests. Null for an empty guard.
  const std::string* get() const { return slot_ ? &slot_->actor : nullptr; }
  explicit operator bool() const { return slot_ != nullptr; }
  void reset() { slot_.reset(); }

 private:
  friend class FairnessQuota;
  explicit QuotaGuard(std::shared_ptr<quota_detail::ActorSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<quota_detail::ActorSlot> slot_;
};

namespace quota_detail {

struct Counts {
  // The quota's mutex: guards `by_actor` and the count and in_map of every
  // ActorSlot this quota made. Taken for one lookup and update at a time,
  // never while waiting for anything else; a leaf lock.
  std::mutex mu;
  // Keys view the slot's own text, which lives as long as the slot.
  std::map<std::string_view, std::shared_ptr<ActorSlot>, std::less<>> by_actor;
};

}  // namespace quota_detail

class FairnessQuota {
 public:
  explicit FairnessQuota(uint64_t limit = kFairnessQuotaLimit);

  // Copies share the same map and limit.
  FairnessQuota(const FairnessQuota&) = default;
  FairnessQuota& operator=(const FairnessQuota&) = default;

  uint64_t limit() const { return limit_; }

  // Counts one more undecided request of `actor`, or refuses with the
  // quota's text. A refusal leaves the map unchanged.
  Result<QuotaGuard, std::string> admit(std::string_view actor) const;
  // Counts one request of the guard's actor as decided. An actor without an
  // entry is ignored; a count never goes below zero.
  void release(const QuotaGuard& guard) const;

  // Inspection, for status reports and tests: the actor's current count
  // (nothing when it has no entry) and the number of entries in the map.
  std::optional<uint64_t> count_of(std::string_view actor) const;
  size_t actors() const;

 private:
  std::shared_ptr<quota_detail::Counts> counts_;
  uint64_t limit_;
};

inline Result<QuotaGuard, std::string> admit_actor(const FairnessQuota& quota, std::string_view actor) {
  return quota.admit(actor);
}

inline void release_quota(const FairnessQuota& quota, const QuotaGuard& guard) { quota.release(guard); }

}  // namespace orvel
