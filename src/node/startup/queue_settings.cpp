/*
 * Builds the merge queue's settings in a fixed order, paths, CI command, checkout bytes, then job
 * uids, and the first step that fails returns its own error text and ends the load.
 */
#include "node/startup/queue_settings.h"

#include "node/startup/option_rules.h"
#include "queue/job_users.h"
#include "queue/local_executor.h"

namespace orvel {

Result<std::optional<QueueSettings>, std::string> load_queue_settings(OptionArgs options,
                                                                      const ReadDifferentialCommand& read) {
  Result<std::optional<MergeQueuePaths>, std::string> paths = merge_queue_paths(options);
  if (!paths) return Err(std::move(paths.error()));
  // Success with an empty optional: no queue was asked for, so the CI command is not read and the
  // two options below are not looked at.
  if (!*paths) return std::optional<QueueSettings>();
  Result<std::shared_ptr<const DifferentialCommand>, std::string> command = read((*paths)->ci_command);
  if (!command) return Err(std::move(command.error()));
  if (!*command) fatal("a CI command that was read is present");
  QueueSettings settings{std::move(*command), std::move((*paths)->queue_tree)};
  Result<std::optional<uint64_t>, std::string> checkout = number_option(options, kQueueCheckoutBytes);
  if (!checkout) return Err(std::move(checkout.error()));
  // Without the option the field keeps the value QueueSettings starts with.
  if (*checkout) settings.checkout_bytes = **checkout;
  if (std::optional<std::string> uids = option_value(options, "--queue-job-uids")) {
    Result<JobUidRange, std::string> range = parse_job_uid_range(*uids);
    if (!range) return Err(std::move(range.error()));
    settings.job_users = JobUsers::dedicated(*range);
  } else {
    settings.job_users = default_job_users();
  }
  return std::optional<QueueSettings>(std::move(settings));
}

}  // namespace orvel
