// QueueSettings: what the merge queue runs with when --ci-command and
// --queue-tree are both given; its presence on the node switches
// POST /api/queue/run on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "node/startup/node_options.h"

namespace orvel {

// The merge queue's checked CI command file (program, arguments, environment,
// time-out, digest); the merge queue defines it and reads it.
struct DifferentialCommand;

struct QueueSettings {
  // Shared read-only by every request that runs a queue round; never null.
  std::shared_ptr<const DifferentialCommand> command;
  // The --queue-tree directory as given, under which speculation worktrees
  // and job directories are made.
  std::string queue_tree;
};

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
