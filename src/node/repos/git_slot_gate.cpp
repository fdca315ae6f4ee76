#include "node/repos/git_slot_gate.h"

#include <algorithm>
#include <utility>

namespace orvel {

namespace {

std::string address_key(const GitClaimant& c) { return c.address.empty() ? std::string() : "a:" + c.address; }
std::string account_key(const GitClaimant& c) { return c.account.empty() ? std::string() : "u:" + c.account; }

}  // namespace

size_t git_slots_for(size_t permits) { return 2 * (permits == 0 ? 1 : permits); }

GitSlotGate::GitSlotGate(size_t permits, std::chrono::milliseconds wait_limit)
    : permits_(permits == 0 ? 1 : permits),
      share_(std::max<size_t>(1, permits_ / kGitShareDivisor)),
      wait_limit_(wait_limit),
      free_(permits_) {}

GitSlotGate::Permit& GitSlotGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release(claimant_);
    gate_ = std::exchange(other.gate_, nullptr);
    claimant_ = std::move(other.claimant_);
  }
  return *this;
}

GitSlotGate::Permit::~Permit() {
  if (gate_) gate_->release(claimant_);
}

bool GitSlotGate::under_share(const GitClaimant& claimant) const {
  for (const std::string& key : {address_key(claimant), account_key(claimant)}) {
    if (key.empty()) continue;
    const auto it = held_.find(key);
    if (it != held_.end() && it->second >= share_) return false;
  }
  return true;
}

void GitSlotGate::count(const GitClaimant& claimant, bool taken) {
  for (const std::string& key : {address_key(claimant), account_key(claimant)}) {
    if (key.empty()) continue;
    if (taken) {
      ++held_[key];
    } else if (auto it = held_.find(key); it != held_.end() && --it->second == 0) {
      held_.erase(it);
    }
  }
}

void GitSlotGate::hand_out() {
  for (auto it = waiters_.begin(); free_ > 0 && it != waiters_.end();) {
    Waiter* w = *it;
    if (!under_share(*w->claimant)) {
      ++it;
      continue;
    }
    --free_;
    count(*w->claimant, true);
    w->granted = true;
    it = waiters_.erase(it);
    w->wake.notify_one();
  }
}

GitSlotGate::Permit GitSlotGate::enter(std::chrono::steady_clock::time_point arrived, const GitClaimant& claimant) {
  std::unique_lock lock(mu_);
  Waiter self{&claimant};
  waiters_.push_back(&self);
  const auto mine = std::prev(waiters_.end());
  hand_out();
  const bool granted = self.wake.wait_until(lock, arrived + wait_limit_, [&] { return self.granted; });
  if (!granted) {
    waiters_.erase(mine);
    // A permit this waiter could not take may suit one behind it.
    hand_out();
    return Permit();
  }
  return Permit(*this, claimant);
}

size_t GitSlotGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void GitSlotGate::release(const GitClaimant& claimant) {
  std::lock_guard lock(mu_);
  ++free_;
  count(claimant, false);
  hand_out();
}

}  // namespace orvel
