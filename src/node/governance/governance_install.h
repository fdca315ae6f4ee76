// Installs review governance into a platform: the GovernanceServices through
// which the platform API, the git callbacks and start-up reconciliation reach
// reviewer assignment, review retention, ref snapshots and the newcomer audit.
#pragma once

#include <memory>

#include "node/platform/governance_services.h"
#include "node/platform/platform_state.h"

namespace orvel {

// The services of this subsystem; ref snapshots share one recorder (its lock
// and temporary-name counter) across every caller of the returned services.
GovernanceServices governance_services();

// Replaces the platform's services with governance_services(). Call before
// the platform is shared with request threads.
void install_governance(PlatformState& platform);

}  // namespace orvel
