#include "node/startup/node_options.h"

#include <algorithm>
#include <limits>

#include "node/startup/unsigned_decimal.h"

namespace orvel {

namespace {

constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t k64 = std::numeric_limits<uint64_t>::max();

}  // namespace

const std::vector<std::string_view> kOptionsNeedingAValue = {
    "--review-retention",      "--review-lapse-after-secs", "--reviewer-conflict-graph",
    "--reviewer-conflict-distance", "--newcomer-audit",     "--newcomer-adjudications",
    "--review-adjudications",  "--acl-file",                "--hooks-file",
    "--journal",               "--ssh-handoff",             "--request-log",
    "--request-log-max-bytes", "--rate-limit-api",          "--rate-limit-git",
    "--accounts-file",         "--ssh-authorized-keys",     "--ssh-shim",
    "--quota-push-bytes",      "--quota-workspaces",        "--api-body-limit",
    "--batch-limit",           "--ready-min-free-bytes",    "--site-repo",
    "--ci-command",            "--queue-tree",              "--push-ref-limit",
    "--page-git-limit",        "--last-commit-cache-bytes",
};

const NumberOption kReviewRetention{"--review-retention", k64, true,
                                    "--review-retention needs a non-negative integer"};
const NumberOption kReviewLapseAfterSecs{"--review-lapse-after-secs", k64, true,
                                         "--review-lapse-after-secs needs a non-negative integer"};
const NumberOption kReviewerConflictDistance{"--reviewer-conflict-distance", k64, true,
                                             "--reviewer-conflict-distance needs a non-negative integer"};
const NumberOption kApiBodyLimit{"--api-body-limit", k64, false,
                                 "--api-body-limit needs a positive integer (bytes per API request)"};
const NumberOption kBatchLimit{"--batch-limit", k64, false,
                               "--batch-limit needs a positive integer (operations per batch)"};
const NumberOption kPushRefLimit{"--push-ref-limit", k64, false,
                                  "--push-ref-limit needs a positive integer (ref updates per push)"};
const NumberOption kPageGitLimit{"--page-git-limit", k32, false,
                                 "--page-git-limit needs a positive integer (pages reading git at once)"};
const NumberOption kReadyMinFreeBytes{"--ready-min-free-bytes", k64, true,
                                      "--ready-min-free-bytes needs a non-negative integer"};
const NumberOption kRequestLogMaxBytes{"--request-log-max-bytes", k64, true,
                                       "--request-log-max-bytes needs a non-negative integer"};
const NumberOption kLastCommitCacheBytes{"--last-commit-cache-bytes", k64, true,
                                         "--last-commit-cache-bytes needs a non-negative integer (0 keeps nothing)"};
const NumberOption kRateLimitApi{"--rate-limit-api", k32, false,
                                 "--rate-limit-api needs a positive integer (requests per minute)"};
const NumberOption kRateLimitGit{"--rate-limit-git", k32, false,
                                 "--rate-limit-git needs a positive integer (requests per minute)"};
const NumberOption kQuotaPushBytes{"--quota-push-bytes", k64, false,
                                   "--quota-push-bytes needs a positive integer (bytes per git request)"};
const NumberOption kQuotaWorkspaces{"--quota-workspaces", k32, false,
                                    "--quota-workspaces needs a positive integer (workspaces per user)"};

std::optional<std::string> option_value(OptionArgs options, std::string_view name) {
  auto it = std::find(options.begin(), options.end(), name);
  if (it == options.end() || it + 1 == options.end()) return std::nullopt;
  return *(it + 1);
}

bool has_option(OptionArgs options, std::string_view name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

Status<std::string> check_values_follow(OptionArgs options) {
  for (std::string_view name : kOptionsNeedingAValue) {
    auto it = std::find(options.begin(), options.end(), name);
    if (it != options.end() && it + 1 == options.end()) return Err(std::string(name) + " needs a value");
  }
  return Ok{};
}

Result<std::optional<uint64_t>, std::string> number_option(OptionArgs options, const NumberOption& option) {
  std::optional<std::string> text = option_value(options, option.name);
  if (!text) return std::optional<uint64_t>();
  std::optional<uint64_t> value = parse_unsigned_decimal(*text, option.max);
  if (!value || (*value == 0 && !option.zero_allowed)) return Err(std::string(option.refusal));
  return value;
}

}  // namespace orvel
