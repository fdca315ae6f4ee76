/*
 * Sizes and guards a pool of permits; a caller that gets none within the wait limit, counted from
 * its arrival, receives a default-constructed Permit.
 */
#include "node/browse/page_git_gate.h"

#include <algorithm>

namespace orvel {

size_t page_git_limit_for(unsigned usable_cores) {
  return std::max<size_t>(2, size_t{usable_cores} * kPageGitPermitsPerCore);
}

// 8 permits give 12 slots, and 40 give 50.
size_t page_slots_for(size_t permits) { return std::max<size_t>(permits, 1) + std::max<size_t>(4, permits / 4); }

PageGitGate::PageGitGate(size_t permits, std::chrono::milliseconds wait_limit)
    : gate_(permits), wait_limit_(wait_limit) {}

PageGitGate::Permit PageGitGate::enter(std::chrono::steady_clock::time_point arrived) {
  if (!gate_.try_acquire_until(arrived + wait_limit_)) return Permit();
  return Permit(gate_);
}

}  // namespace orvel
