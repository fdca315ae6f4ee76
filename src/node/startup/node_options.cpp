/*
 * Holds the table of serving options and checks and reads a command line against it.
 * check_option_words has to go first: it walks the words as options and their values and refuses
 * the unknown, the stray, the repeated and the incomplete. Once it passes, a word equal to an
 * option name is that option and not another's value, which lets has_option and option_value find
 * options by a plain search. number_option then applies the range and the refusal text of one
 * NumberOption to the value found.
 */
#include "node/startup/node_options.h"

#include <algorithm>
#include <limits>
#include <set>

#include "node/platform/ref_limits.h"
#include "node/http/http_server.h"
#include "node/startup/command_line.h"
#include "node/startup/unsigned_decimal.h"

namespace orvel {

namespace {

// 4294967295, the bound for numbers kept in 32 bits, such as quota_workspaces in NodeContext.
constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t k64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxConnections = http::HttpServerLimits{}.max_connections;

// Edits (insertions, deletions, substitutions and swaps of two neighbours)
// from `a` to `b`, the measure of a misspelt option name.
size_t spelling_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
  // extra row and column stand for the empty prefix, so empty input needs no case of its own.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The candidates are deleting a[i - 1], inserting b[j - 1], and keeping or replacing the
      // character. Their cells are filled already because both loops count upwards.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in exchanged order count as one edit instead of two substitutions. For
      // `--bnid` against `--bind`, at i = 5 and j = 5 the pair `ni` meets `in`, so d[5][5] becomes
      // d[3][3] + 1 = 1. The test on i and j keeps the indexes i - 2 and j - 2 from going below
      // zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known option nearest to an unknown name, when it is at most two edits
// away (a typo, a letter case, a missing dash), else nothing.
std::optional<std::string_view> nearest_option(std::string_view unknown) {
  constexpr size_t kMaxEdits = 2;
  if (unknown.size() > 64) return std::nullopt;  // no option is that long; the table walk stays small
  std::optional<std::string_view> best;
  // One more than allowed, so the strict comparison below lets in distances 0 to 2 and refuses 3.
  // On a tie the option listed first stays.
  size_t best_distance = kMaxEdits + 1;
  for (const OptionSpec& spec : kServingOptions) {
    const size_t distance = spelling_distance(unknown, spec.name);
    if (distance < best_distance) {
      best = spec.name;
      best_distance = distance;
    }
  }
  return best;
}

std::string unknown_option_text(std::string_view name) {
  std::string text = "unknown option `" + std::string(name) + "`";
  if (std::optional<std::string_view> near = nearest_option(name)) text += " (did you mean " + std::string(*near) + "?)";
  return text + "; orvel-node --help lists every option";
}

}  // namespace

// A true third field marks an option as repeatable, which exempts it from the duplicate test in
// check_option_words. Names must be unique, as find_serving_option stops at the first match and
// would not reach a second entry.
const std::vector<OptionSpec> kServingOptions = {
    // Listening.
    {"--bind", ValueKind::Address},
    {"--tls-cert", ValueKind::InputFile},
    {"--tls-key", ValueKind::InputFile},
    {"--behind-tls-proxy", ValueKind::None},
    // Credentials and access.
    {"--auth-file", ValueKind::InputFile},
    {"--acl-file", ValueKind::InputFile},
    {"--accounts-file", ValueKind::ReadWrittenFile},
    {"--passkeys", ValueKind::None},
    {"--invite-binds-keys", ValueKind::None},
    {"--ssh-authorized-keys", ValueKind::WrittenFile},
    {"--ssh-shim", ValueKind::Program},
    {"--ssh-handoff", ValueKind::WrittenFile},
    // Signed op log and platform API.
    {"--keys-file", ValueKind::InputFile},
    {"--require-scope", ValueKind::None},
    {"--api-body-limit", ValueKind::Number},
    {"--batch-limit", ValueKind::Number},
    {"--push-ref-limit", ValueKind::Number},
    {"--repo-ref-limit", ValueKind::Number},
    {"--account-proposal-limit", ValueKind::Number},
    {"--ref-state-limit", ValueKind::Number},
    {"--journal", ValueKind::WrittenFile},
    {"--hooks-file", ValueKind::InputFile},
    // Reviews and protected refs.
    {"--protected-refs", ValueKind::InputFile},
    {"--require-review", ValueKind::None},
    {"--reviewers-file", ValueKind::InputFile},
    {"--require-assignment", ValueKind::None},
    {"--reviewer-conflict-graph", ValueKind::InputFile},
    {"--reviewer-conflict-distance", ValueKind::Number},
    {"--review-retention", ValueKind::Number},
    {"--review-lapse-after-secs", ValueKind::Number},
    {"--newcomer-audit", ValueKind::ReadWrittenFile},
    {"--newcomer-adjudications", ValueKind::ReadWrittenFile},
    {"--review-adjudications", ValueKind::ReadWrittenFile},
    // Merge queue.
    {"--ci-command", ValueKind::InputFile},
    {"--queue-tree", ValueKind::Directory},
    {"--queue-checkout-bytes", ValueKind::Number},
    {"--queue-job-uids", ValueKind::UidRange},
    // Repositories and browser.
    {"--create", ValueKind::RepositoryName, true},
    {"--site-repo", ValueKind::SiteRepository},
    {"--read-only-browser", ValueKind::None},
    {"--page-git-limit", ValueKind::Number},
    {"--git-write-stall-secs", ValueKind::Number},
    // Limits, quotas and logs.
    {"--rate-limit-api", ValueKind::Number},
    {"--rate-limit-git", ValueKind::Number},
    {"--quota-push-bytes", ValueKind::Number},
    {"--quota-workspaces", ValueKind::Number},
    {"--last-commit-cache-bytes", ValueKind::Number},
    {"--request-log", ValueKind::WrittenFile},
    {"--request-log-max-bytes", ValueKind::Number},
    {"--ready-min-free-bytes", ValueKind::Number},
    {"--body-memory-limit", ValueKind::Number},
    {"--anon-body-memory-limit", ValueKind::Number},
    {"--body-time-limit", ValueKind::Number},
    {"--connections-per-address", ValueKind::Number},
};

// Matches the exact name, letter case included, and gives null for any other word. The pointer
// leads into the table itself, so check_option_words can keep it in `previous` from one word to
// the next.
const OptionSpec* find_serving_option(std::string_view name) {
  for (const OptionSpec& spec : kServingOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Stops at the first word out of place and returns its message. Each turn of the loop starts on a
// word that should be an option and consumes its value with it. An empty list passes. Whether a
// value is well formed, such as a number in range, is not judged here.
Status<std::string> check_option_words(OptionArgs options) {
  std::set<std::string_view> given;                 // the value options met so far
  const OptionSpec* previous = nullptr;             // the option just read
  std::optional<std::string_view> previous_value;  // and its value, when it took one
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& word = options[i];
    const OptionSpec* spec = find_serving_option(word);
    if (!spec) {
      // Tested before the unknown-option case, so a mode given late is explained and not taken for
      // a typo.
      if (std::optional<std::string_view> usage = offline_mode_usage(word)) {
        constexpr std::string_view kUsagePrefix = "usage: ";
        return Err("`" + word + "` is a mode of its own, not an option: it comes first, as in " +
                   std::string(usage->substr(kUsagePrefix.size())));
      }
      // A leading dash is taken as a misspelt option; any other word is a stray value, explained
      // below by what came before it.
      if (word.starts_with("-")) return Err(unknown_option_text(word));
      std::string text = "unexpected argument `" + word + "`: ";
      if (!previous) return Err(text + "only the repository root and the port come before the options");
      // In `--passkeys x` the word `x` is answered with "--passkeys takes no value"; in `--bind a
      // b` the word `b` is answered with the value `a` that `--bind` already has.
      if (!previous_value) return Err(text + std::string(previous->name) + " takes no value");
      text += std::string(previous->name) + " takes one value, `" + std::string(*previous_value) + "`";
      if (previous->repeatable) text += "; give the option again for another";
      return Err(std::move(text));
    }
    previous = spec;
    previous_value.reset();
    // Flags leave here, before the duplicate test, so `--passkeys --passkeys` passes.
    if (!spec->takes_value()) continue;
    // insert reports false for a name already in the set. Repeatable options are not put in it, so
    // `--create a/b --create c/d` passes while `--bind a --bind b` is refused.
    if (!spec->repeatable && !given.insert(spec->name).second)
      return Err(word + " is given twice; give each option once");
    if (i + 1 == options.size()) {
      if (word == "--auth-file" || word == "--keys-file") return Err(word + " needs a path");
      return Err(word + " needs a value");
    }
    const std::string& value = options[i + 1];
    // Catches a forgotten value: `--tls-cert --tls-key k.pem` would otherwise take `--tls-key` as
    // the certificate's path and then stumble over `k.pem`. Other words that start with a dash are
    // accepted as values.
    if (find_serving_option(value))
      return Err(word + " needs a value, and `" + value + "` is an option; give the value right after " + word);
    previous_value = value;
    ++i;
  }
  return Ok{};
}

// In these records the number is the largest value accepted and the flag tells whether 0 is.
// number_option returns the text as it stands, so a changed bound must be changed in its text too.
const NumberOption kReviewRetention{"--review-retention", k64, true,
                                    "--review-retention needs a non-negative integer"};
const NumberOption kReviewLapseAfterSecs{"--review-lapse-after-secs", k64, true,
                                         "--review-lapse-after-secs needs a non-negative integer"};
const NumberOption kReviewerConflictDistance{"--reviewer-conflict-distance", k64, true,
                                             "--reviewer-conflict-distance needs a non-negative integer"};
// An op's payload arrives as hex and the log writes each of its bytes as up
// to four characters, so a body of 64 MiB makes a log line of about 128 MiB,
// well within the longest line the log holds (log_scan_settings.h).
const NumberOption kApiBodyLimit{"--api-body-limit", uint64_t{64} << 20, false,
                                 "--api-body-limit needs a positive integer of at most 67108864 (bytes per API "
                                 "request; a larger op would not fit in a line of the op log)"};
const NumberOption kBatchLimit{"--batch-limit", k64, false,
                               "--batch-limit needs a positive integer (operations per batch)"};
const NumberOption kPushRefLimit{"--push-ref-limit", k64, false,
                                  "--push-ref-limit needs a positive integer (ref updates per push)"};
const NumberOption kRepoRefLimit{"--repo-ref-limit", k64, false,
                                 "--repo-ref-limit needs a positive integer (refs one repository may hold)"};
const NumberOption kAccountProposalLimit{"--account-proposal-limit", k64, false,
                                         "--account-proposal-limit needs a positive integer (proposals one account may "
                                         "hold in one repository)"};
// Every push is attested by one log line holding the node's whole ref state;
// the rest of that entry keeps the room kRefStateLineRoom (ref_limits.h).
const NumberOption kRefStateLimit{"--ref-state-limit", kMaxRefStateLimitBytes, false,
                                  "--ref-state-limit needs a positive integer of at most 267386880 (bytes of the "
                                  "log line attesting every ref; the line holds at most 268435456)"};
const NumberOption kPageGitLimit{"--page-git-limit", k32, false,
                                 "--page-git-limit needs a positive integer (pages reading git at once)"};
const NumberOption kGitWriteStallSecs{"--git-write-stall-secs", 3600, false,
                                      "--git-write-stall-secs needs a positive integer of at most 3600 (the seconds "
                                      "of waiting over which a git client must move 4 KiB/s)"};
const NumberOption kReadyMinFreeBytes{"--ready-min-free-bytes", k64, true,
                                      "--ready-min-free-bytes needs a non-negative integer"};
const NumberOption kRequestLogMaxBytes{"--request-log-max-bytes", k64, true,
                                       "--request-log-max-bytes needs a non-negative integer"};
const NumberOption kLastCommitCacheBytes{"--last-commit-cache-bytes", k64, true,
                                         "--last-commit-cache-bytes needs a non-negative integer (0 keeps nothing)"};
// Bounded to 32 bits because install_rate_buckets takes both rates as uint32_t, where a larger
// number would lose its high bits.
const NumberOption kRateLimitApi{"--rate-limit-api", k32, false,
                                 "--rate-limit-api needs a positive integer (requests per minute)"};
const NumberOption kRateLimitGit{"--rate-limit-git", k32, false,
                                 "--rate-limit-git needs a positive integer (requests per minute)"};
const NumberOption kQuotaPushBytes{"--quota-push-bytes", k64, false,
                                   "--quota-push-bytes needs a positive integer (bytes per git request)"};
const NumberOption kQueueCheckoutBytes{"--queue-checkout-bytes", k64, false,
                                      "--queue-checkout-bytes needs a positive integer (bytes one checkout of a "
                                      "proposal may take)"};
const NumberOption kQuotaWorkspaces{"--quota-workspaces", k32, false,
                                    "--quota-workspaces needs a positive integer (workspaces per user)"};

const NumberOption kBodyMemoryLimit{"--body-memory-limit", k64, false,
                                    "--body-memory-limit needs a positive integer (bytes of request bodies held in "
                                    "memory at once)"};
const NumberOption kAnonBodyMemoryLimit{"--anon-body-memory-limit", k64, false,
                                        "--anon-body-memory-limit needs a positive integer (bytes of request bodies "
                                        "without a credential held in memory at once)"};
const NumberOption kBodyTimeLimit{"--body-time-limit", 86400, false,
                                  "--body-time-limit needs a positive integer of at most 86400 (seconds to send a "
                                  "request body)"};
// The cap comes from the server's default limits but the text spells out 512, so a change of that
// default must be carried into the text by hand.
const NumberOption kConnectionsPerAddress{"--connections-per-address", kMaxConnections, false,
                                          "--connections-per-address needs a positive integer of at most 512 (open "
                                          "connections of one client address; the node keeps 512 in all)"};

// Gives the word after the first occurrence, so for a repeatable option such as `--create` it sees
// only the first value. The result is empty when the option is absent or is the last word.
std::optional<std::string> option_value(OptionArgs options, std::string_view name) {
  auto it = std::find(options.begin(), options.end(), name);
  if (it == options.end() || it + 1 == options.end()) return std::nullopt;
  return *(it + 1);
}

bool has_option(OptionArgs options, std::string_view name) {
  return std::find(options.begin(), options.end(), name) != options.end();
}

// An absent option gives an empty optional and no error, so the caller can tell it from a given 0.
// A value that does not parse or is out of range gives the option's refusal.
Result<std::optional<uint64_t>, std::string> number_option(OptionArgs options, const NumberOption& option) {
  std::optional<std::string> text = option_value(options, option.name);
  if (!text) return std::optional<uint64_t>();
  std::optional<uint64_t> value = parse_unsigned_decimal(*text, option.max);
  // `--git-write-stall-secs 0` is refused because zero_allowed is false there, while
  // `--review-retention 0` is accepted.
  if (!value || (*value == 0 && !option.zero_allowed)) return Err(std::string(option.refusal));
  return value;
}

}  // namespace orvel
