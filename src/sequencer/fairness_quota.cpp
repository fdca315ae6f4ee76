/*
 * Counts undecided requests per actor in a map that copies of the quota share. admit raises the
 * actor's count and returns a guard on its entry; release takes that guard and lowers the count.
 * Each admitted request needs its own release, because dropping or resetting a guard lowers
 * nothing.
 */
#include "sequencer/fairness_quota.h"

#include <string>

namespace orvel {

FairnessQuota::FairnessQuota(uint64_t limit)
    : counts_(std::make_shared<quota_detail::Counts>()), limit_(limit) {}

std::optional<uint64_t> FairnessQuota::count_of(std::string_view actor) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->by_actor.find(actor);
  if (it == counts_->by_actor.end()) return std::nullopt;
  return it->second->count;
}

size_t FairnessQuota::actors() const {
  std::lock_guard lock(counts_->mu);
  return counts_->by_actor.size();
}

Result<QuotaGuard, std::string> FairnessQuota::admit(std::string_view actor) const {
  auto& counts = *counts_;
  std::lock_guard lock(counts.mu);
  auto it = counts.by_actor.find(actor);
  if (it != counts.by_actor.end()) {
    auto& slot = it->second;
    // With a limit of 512, a request that finds a count of 511 is admitted and the next one is
    // refused.
    if (slot->count >= limit_) {
      return Err(std::string("quota exhausted: ") + std::to_string(slot->count) +
                 " ops from this actor are already awaiting a decision (limit " + std::to_string(limit_) +
                 "); retry when one completes");
    }
    ++slot->count;
    return QuotaGuard(slot);
  }
  if (limit_ == 0) {
    return Err(std::string("quota exhausted: this sequencer is admitting nothing (limit 0)"));
  }
  auto slot = std::make_shared<quota_detail::ActorSlot>(&counts, actor);
  slot->count = 1;
  // The key must view the slot's own text, since the text behind the caller's view may be gone
  // after this call.
  counts.by_actor.emplace(std::string_view(slot->actor), slot);
  return QuotaGuard(std::move(slot));
}

void FairnessQuota::release(const QuotaGuard& guard) const {
  if (!guard) return;
  auto& counts = *counts_;
  std::lock_guard lock(counts.mu);
  quota_detail::ActorSlot* slot = guard.slot_.get();
  if (slot->owner != &counts || !slot->in_map) {
    // Not this quota's live entry (a guard kept past its entry's removal, or
    // another quota's): the actor is found by its text, as any release would.
    auto it = counts.by_actor.find(std::string_view(guard.slot_->actor));
    if (it == counts.by_actor.end()) return;
    slot = it->second.get();
  }
  if (slot->count > 0) --slot->count;
  if (slot->count == 0 && counts.by_actor.size() > kQuotaMapKeepsIdleActors) {
    auto it = counts.by_actor.find(std::string_view(slot->actor));
    // Cleared before the erase, which may free the slot. A guard that still holds the slot then
    // makes release look the actor up by text.
    slot->in_map = false;
    counts.by_actor.erase(it);  // may free `slot`; not used after this
  }
}

}  // namespace orvel
