// The serving start-up from the bind of the HTTP server on: the server and
// the node context, the keys block with the lock, the identity, the log and
// the sequencer, access control and accounts, the ssh handoff, the request
// log, the limits, the repositories and finally the run loop. run_node calls
// it once the settings before the bind are settled (serving_settings.h); the
// checks of the later steps are in option_rules.h.
//
// This build has no server yet: start_serving_node answers "serving mode is
// not available in this build".
#pragma once

#include <ostream>
#include <string>

#include "common/result.h"
#include "node/startup/serving_settings.h"

namespace orvel {

// Lines go to `log`, the operator's log (standard error).
Status<std::string> start_serving_node(ServingSettings settings, std::ostream& log);

}  // namespace orvel
