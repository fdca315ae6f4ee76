#include "sequencer/fairness_quota.h"

#include <string>

namespace orvel {

FairnessQuota::FairnessQuota(uint64_t limit)
    : counts_(std::make_shared<Counts>()), limit_(limit) {}

std::optional<uint64_t> FairnessQuota::count_of(std::string_view actor) const {
  std::lock_guard lock(counts_->mu);
  auto it = counts_->by_actor.find(actor);
  if (it == counts_->by_actor.end()) return std::nullopt;
  return it->second;
}

size_t FairnessQuota::actors() const {
  std::lock_guard lock(counts_->mu);
  return counts_->by_actor.size();
}

Result<QuotaGuard, std::string> admit_actor(const FairnessQuota& quota, std::string_view actor) {
  auto& counts = *quota.counts_;
  std::lock_guard lock(counts.mu);
  auto it = counts.by_actor.find(actor);
  if (it != counts.by_actor.end()) {
    if (it->second >= quota.limit_) {
      return Err(std::string("quota exhausted: ") + std::to_string(it->second) +
                 " ops from this actor are already awaiting a decision (limit " +
                 std::to_string(quota.limit_) + "); retry when one completes");
    }
    ++it->second;
    return it->first;
  }
  if (quota.limit_ == 0) {
    return Err(std::string("quota exhausted: this sequencer is admitting nothing (limit 0)"));
  }
  auto key = std::make_shared<const std::string>(actor);
  counts.by_actor.emplace(key, 1);
  return QuotaGuard(std::move(key));
}

void release_quota(const FairnessQuota& quota, const QuotaGuard& guard) {
  if (!guard) return;
  auto& counts = *quota.counts_;
  std::lock_guard lock(counts.mu);
  auto it = counts.by_actor.find(std::string_view(*guard));
  if (it == counts.by_actor.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0 && counts.by_actor.size() > kQuotaMapKeepsIdleActors) {
    counts.by_actor.erase(it);
  }
}

}  // namespace orvel
