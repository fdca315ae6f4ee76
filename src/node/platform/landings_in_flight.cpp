/*
 * Counts the landings in flight per key and stamps each begin and end with the next value of one
 * shared epoch. A Hold pairs the begin and end of its keys. A Watch pins the epoch it starts at,
 * so records that settle later stay for unsettled_since to find.
 */
#include "node/platform/landings_in_flight.h"

namespace orvel {

LandingsInFlight::Hold::Hold(LandingsInFlight* owner, std::vector<std::string> keys)
    : owner_(owner), keys_(std::move(keys)) {
  if (!owner_) return;
  for (const std::string& key : keys_) {
    if (!key.empty()) owner_->begin(key);
  }
}

LandingsInFlight::Hold& LandingsInFlight::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Ends the keys held so far; overwriting them would leave their counts above zero for good.
    release();
    owner_ = other.owner_;
    keys_ = std::move(other.keys_);
    other.owner_ = nullptr;
  }
  return *this;
}

void LandingsInFlight::Hold::release() {
  if (!owner_) return;
  for (const std::string& key : keys_) {
    if (!key.empty()) owner_->end(key);
  }
  owner_ = nullptr;
  keys_.clear();
}

LandingsInFlight::Watch::Watch(LandingsInFlight& owner) : owner_(owner) {
  std::lock_guard<std::mutex> hold(owner_.mutex_);
  since_ = owner_.epoch_;
  owner_.watches_.insert(since_);
}

LandingsInFlight::Watch::~Watch() {
  std::lock_guard<std::mutex> hold(owner_.mutex_);
  // Erases by iterator, since erasing by value would also drop other watches taken at the same
  // epoch.
  owner_.watches_.erase(owner_.watches_.find(since_));
  owner_.forget_settled();
}

void LandingsInFlight::begin(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  Record& record = records_[key];
  ++record.in_flight;
  record.last = ++epoch_;
}

void LandingsInFlight::end(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.in_flight == 0) return;
  --it->second.in_flight;
  it->second.last = ++epoch_;
  // The epoch just stepped is above every live watch's since, so while one lives the record stays
  // for forget_settled.
  if (it->second.in_flight == 0 && (watches_.empty() || it->second.last <= *watches_.begin())) records_.erase(it);
}

bool LandingsInFlight::unsettled_since(const std::string& key, uint64_t since) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = records_.find(key);
  return it != records_.end() && (it->second.in_flight > 0 || it->second.last > since);
}

size_t LandingsInFlight::recorded() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_.size();
}

void LandingsInFlight::forget_settled() {
  // With watches at 7 and 9, a record settled at 8 stays until the first ends and oldest becomes
  // 9.
  const uint64_t oldest = watches_.empty() ? epoch_ : *watches_.begin();
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.in_flight == 0 && it->second.last <= oldest) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orvel
