#include "node/frontdoor/platform_hooks.h"

#include "node/platform/platform_state.h"

namespace orvel {

bool platform_stopped(const PlatformState& platform) {
  return platform.handle && platform.handle->stopped && platform.handle->stopped->load(std::memory_order_relaxed);
}

// The ref-agreement check of git against the log belongs to git hosting,
// which is not in this build: no repository layer, nothing to disagree on.
uint64_t count_ref_disagreements(PlatformState&, const std::string&) { return 0; }

}  // namespace orvel
