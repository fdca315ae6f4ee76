#include "node/mergequeue/queue_run.h"

namespace orvel {

// The node's queue rounds are not in this build yet.
ApiReply handle_queue_run(const PlatformState&, const QueueRunRequest&, std::string_view) {
  return api_error(501, "this node was started without --ci-command, so it runs no queue");
}

}  // namespace orvel
