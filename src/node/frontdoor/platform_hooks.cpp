#include "node/frontdoor/platform_hooks.h"

namespace orvel {

// No PlatformState can be built yet in this build: the sequencer's start
// arrives with the decider, and these read it then.
bool platform_stopped(const PlatformState&) { return false; }

uint64_t count_ref_disagreements(PlatformState&, const std::string&) { return 0; }

}  // namespace orvel
