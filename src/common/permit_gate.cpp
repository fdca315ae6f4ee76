#include "common/permit_gate.h"

namespace orvel {

PermitGate::PermitGate(size_t permits) : permits_(permits == 0 ? 1 : permits), free_(permits_) {}

void PermitGate::acquire() {
  std::unique_lock lock(mu_);
  // A free permit is taken only when no one is queued for one: a permit given
  // back while others wait is already theirs.
  if (free_ > 0 && first_ == nullptr) {
    --free_;
    return;
  }
  Waiter me;
  if (last_) last_->next = &me;
  else first_ = &me;
  last_ = &me;
  ++waiting_;
  me.granted_cv.wait(lock, [&] { return me.granted; });
  --waiting_;
}

size_t PermitGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void PermitGate::release() {
  std::lock_guard lock(mu_);
  Waiter* oldest = first_;
  if (oldest == nullptr) {
    ++free_;
    return;
  }
  first_ = oldest->next;
  if (first_ == nullptr) last_ = nullptr;
  oldest->granted = true;
  // Notified under the lock: once it sees `granted` the waiter returns and
  // its Waiter (and condition variable) is gone.
  oldest->granted_cv.notify_one();
}

}  // namespace orvel
