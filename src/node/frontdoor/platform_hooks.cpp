/*
 * Reduces the platform's state to the two values the health checks use.
 */
#include "node/frontdoor/platform_hooks.h"

#include "node/platform/platform_state.h"
#include "node/repos/ref_agreement_monitor.h"

namespace orvel {

bool platform_stopped(const PlatformState& platform) {
  // A platform without a handle or a stopped flag counts as running.
  return platform.handle && platform.handle->stopped && platform.handle->stopped->load(std::memory_order_relaxed);
}

uint64_t count_ref_disagreements(PlatformState& platform, const std::string& root) {
  std::shared_ptr<const std::vector<RefFinding>> findings = ref_agreement_findings(platform, root);
  // Null findings must not read as 0, which would mean agreement.
  return findings ? findings->size() : UINT64_MAX;
}

}  // namespace orvel
