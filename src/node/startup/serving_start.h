// The serving start-up from the bind of the HTTP server on, in order:
//    4. the server and the node context; the limit and readiness lines
//    5. --read-only-browser     6. --site-repo
//    7. without --keys-file: the rules that need it
//    8. with --keys-file: trusted keys, the data directory and its lock,
//       allowed_signers, the node identity, the op log with recovery, the keys
//       watcher, the sequencer and the platform's settings
//    9. the ACL             10. --behind-tls-proxy, --passkeys
//   11. accounts            12. the ssh handoff file
//   13. the request log     14. rate limits     15. quotas
//   16. repositories: adoption and --create
//   17. the build stamp and the allocator line (allocator_tuning.h)
//   18. reconciliation of git with the log; with the platform, the leftovers
//       of workspace creations and archives a stop cut (workspace_leftovers.h),
//       then the workspaces the log holds that are not on disk, checked out
//       again (workspace_restore.h)
//   19. "orvel-node serving {} on {}://{}:{}", a trim of the freed memory
//       (memory_return.h: the start-up's buffers go back), then the run loop
// run_node calls it once the settings before the bind are settled
// (serving_settings.h); the checks of the later steps are in option_rules.h.
// Every failure ends the start-up with its text; from the lock on, the lock
// file is removed first.
#pragma once

#include <ostream>
#include <string>

#include "common/result.h"
#include "node/startup/serving_settings.h"

namespace orvel {

// Lines go to `log`, the operator's log (standard error). Returns when the
// run loop returns (the server can no longer accept connections).
Status<std::string> start_serving_node(ServingSettings settings, std::ostream& log);

// "build {revision}{suffix} (stamp source: {source})", fixed when the program was built.
std::string build_stamp();

}  // namespace orvel
