// Reading QueueSettings (node/platform/queue_settings.h) from the options at
// the start-up's merge-queue step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "node/platform/queue_settings.h"
#include "node/startup/node_options.h"

namespace orvel {

// Reads and checks the CI command file: the command, or the merge queue's
// failure text, which ends the start-up unchanged.
using ReadDifferentialCommand =
    std::function<Result<std::shared_ptr<const DifferentialCommand>, std::string>(const std::string& path)>;

// Nothing without --ci-command and --queue-tree; "--ci-command and
// --queue-tree are needed together" with only one; with both, the command
// read by `read` from the --ci-command path and the queue tree.
Result<std::optional<QueueSettings>, std::string> load_queue_settings(OptionArgs options,
                                                                      const ReadDifferentialCommand& read);

}  // namespace orvel
