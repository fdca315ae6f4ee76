#include "node/frontdoor/platform_hooks.h"

#include "node/platform/platform_state.h"
#include "node/repos/ref_agreement.h"

namespace orvel {

// No PlatformState can be built yet in this build: the sequencer's start
// arrives with the decider, and these read it then.
bool platform_stopped(const PlatformState&) { return false; }

uint64_t count_ref_disagreements(PlatformState& platform, const std::string& root) {
  return check_ref_agreement(*platform.cells.view, root).size();
}

}  // namespace orvel
