#include "node/repos/git_slot_gate.h"

namespace orvel {

size_t git_slots_for(size_t permits) { return 2 * (permits == 0 ? 1 : permits); }

GitSlotGate::GitSlotGate(size_t permits, std::chrono::milliseconds wait_limit)
    : gate_(permits), wait_limit_(wait_limit) {}

GitSlotGate::Permit GitSlotGate::enter(std::chrono::steady_clock::time_point arrived) {
  if (!gate_.try_acquire_until(arrived + wait_limit_)) return Permit();
  return Permit(gate_);
}

}  // namespace orvel
