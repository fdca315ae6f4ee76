// QueueSettings: what the merge queue runs with when --ci-command and
// --queue-tree are both given; its presence on the node switches
// POST /api/queue/run on. The start-up reads it (startup/queue_settings.h)
// and every request carries a copy to the platform API.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace orvel {

// The merge queue's checked CI command file (program, arguments, environment,
// time-out, digest); the merge queue defines it and reads it.
struct DifferentialCommand;
// The identities CI jobs run as (queue/job_users.h).
class JobUsers;

struct QueueSettings {
  // Shared read-only by every request that runs a queue round; never null.
  std::shared_ptr<const DifferentialCommand> command;
  // The --queue-tree directory as given, under which speculation worktrees
  // and job directories are made.
  std::string queue_tree;
  // --queue-checkout-bytes: the most disk one checkout of a proposal may
  // take (its default is the queue's kDefaultQueueCheckoutBytes, 1 GiB); a
  // proposal whose merge would take more is rejected.
  uint64_t checkout_bytes = uint64_t{1} << 30;
  // The node's pool of job users, shared by every round: the --queue-job-uids
  // range, else nobody alone under a root node; absent under another user
  // (jobs run as the node's user).
  std::shared_ptr<JobUsers> job_users = nullptr;
};

// The targets that have a merge-queue round running: created empty with the
// server and shared by every request; a round claims its target, and the
// name of the directory it works in under the queue tree, for its length.
struct InFlightTargets {
  std::mutex mutex;  // "in-flight lock": guards targets and directories
  std::set<std::string> targets;      // "{repo}:refs/heads/{branch}"
  std::set<std::string> directories;  // "{repo}@{branch}", sanitized
};

}  // namespace orvel
