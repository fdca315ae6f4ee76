/*
 * Queues git requests under one mutex and grants permits oldest first, passing over waiters the
 * pool refuses. hand_out() runs on each arrival, timeout and release. A granted enter() returns a
 * Permit, which calls release() when destroyed or overwritten.
 */
#include "node/repos/git_slot_gate.h"

#include <algorithm>
#include <utility>

namespace orvel {

size_t git_slots_for(size_t permits) { return 2 * (permits == 0 ? 1 : permits); }

// permits_ is declared before pool_, so the pool is built from the clamped count.
GitSlotGate::GitSlotGate(size_t permits, std::chrono::milliseconds wait_limit)
    : permits_(permits == 0 ? 1 : permits),
      wait_limit_(wait_limit),
      pool_(permits_, kGitShareDivisor) {}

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

void GitSlotGate::hand_out() {
  for (auto it = waiters_.begin(); pool_.held() < permits_ && it != waiters_.end();) {
    Waiter* w = *it;
    if (pool_.take(*w->claimant, 1) != http::SharedPool::Fit::Yes) {
      ++it;
      continue;
    }
    w->granted = true;
    it = waiters_.erase(it);
    // Notified under mu_: the waiter lives on its thread's stack and cannot return before the lock
    // is free.
    w->wake.notify_one();
  }
}

GitSlotGate::Permit GitSlotGate::enter(std::chrono::steady_clock::time_point arrived, const GitClaimant& claimant) {
  std::unique_lock lock(mu_);
  Waiter self{&claimant};
  waiters_.push_back(&self);
  const auto mine = std::prev(waiters_.end());
  hand_out();
  // The predicate is tested before sleeping, so a request already past its limit keeps a permit
  // granted just above.
  const bool granted = self.wake.wait_until(lock, arrived + wait_limit_, [&] { return self.granted; });
  if (!granted) {
    // Still listed, as only a grant erases it; `self` dies on return.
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

// Locks mu_ itself, so callers must not hold it.
void GitSlotGate::release(const GitClaimant& claimant) {
  std::lock_guard lock(mu_);
  pool_.give(claimant, 1);
  hand_out();
}

}  // namespace orvel
