// POST /api/queue/run as the API dispatcher hands it on, on a node started
// with --ci-command (the dispatcher answers 501 itself without one).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "node/platform/api_reply.h"
#include "node/platform/platform_state.h"
#include "node/platform/queue_settings.h"

namespace orvel {

struct QueueRunRequest {
  std::string root;  // the repository root
  const QueueSettings* settings = nullptr;           // never null here
  std::shared_ptr<InFlightTargets> in_flight;        // shared by every request
};

ApiReply handle_queue_run(const PlatformState& platform, const QueueRunRequest& request, std::string_view body);

}  // namespace orvel
