#include "node/browse/page_git_gate.h"

#include <algorithm>

namespace orvel {

size_t page_git_limit_for(unsigned usable_cores) {
  return std::max<size_t>(2, size_t{usable_cores} * kPageGitPermitsPerCore);
}

PageGitGate::PageGitGate(size_t permits, std::chrono::milliseconds wait_limit)
    : gate_(permits), wait_limit_(wait_limit) {}

PageGitGate::Permit PageGitGate::enter() {
  if (!gate_.try_acquire_until(std::chrono::steady_clock::now() + wait_limit_)) return Permit();
  return Permit(gate_);
}

}  // namespace orvel
