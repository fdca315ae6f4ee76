#include "common/permit_gate.h"

namespace orvel {

PermitGate::PermitGate(size_t permits) : permits_(permits == 0 ? 1 : permits), free_(permits_) {}

void PermitGate::acquire() {
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    ++waiting_;
    freed_.wait(lock, [&] { return free_ > 0; });
    --waiting_;
  }
  --free_;
}

void PermitGate::release() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    ++free_;
    wake = waiting_ > 0;
  }
  if (wake) freed_.notify_one();
}

size_t PermitGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace orvel
