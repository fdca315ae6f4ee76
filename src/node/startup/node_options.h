// The serving mode's options: how they are found and how their values read.
//
// The options are the arguments from the third on (the first two are the
// repository root and the port). They are found by exact, case-sensitive
// comparison of whole arguments: no prefixes, no "--name=value" form. A value
// option takes the argument after its first occurrence; later occurrences are
// never looked at. A flag is on when any option argument equals its name. An
// argument that names no option is ignored, and an argument that is the value
// of one option and the name of another counts for both.
//
//   orvel-node /srv/r 8417 --acl-file a.acl --passkeys --acl-file
//     option_value(options, "--acl-file") -> "a.acl"
//     has_option(options, "--passkeys")   -> true
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvel {

using OptionArgs = std::span<const std::string>;

// The argument after the first occurrence of `name`; nothing when the name
// does not occur or its first occurrence is the last argument.
std::optional<std::string> option_value(OptionArgs options, std::string_view name);

// Whether any option argument equals `name`: a flag's state, and "given
// anywhere among the options" for the rules that ask only that.
bool has_option(OptionArgs options, std::string_view name);

// The value options whose first occurrence must not be the last argument,
// in the order they are checked.
extern const std::vector<std::string_view> kOptionsNeedingAValue;

// Fails with "{} needs a value" for the first option of kOptionsNeedingAValue
// whose first occurrence is the last argument.
Status<std::string> check_values_follow(OptionArgs options);

// A numeric option: its width, whether 0 is accepted and the text of every
// refusal (a malformed value, an overflow, and 0 where it is not accepted).
struct NumberOption {
  std::string_view name;
  uint64_t max;
  bool zero_allowed;
  std::string_view refusal;
};

extern const NumberOption kReviewRetention;
extern const NumberOption kReviewLapseAfterSecs;
extern const NumberOption kReviewerConflictDistance;
extern const NumberOption kApiBodyLimit;
extern const NumberOption kBatchLimit;
extern const NumberOption kPushRefLimit;
extern const NumberOption kReadyMinFreeBytes;
extern const NumberOption kPageGitLimit;
extern const NumberOption kRequestLogMaxBytes;
extern const NumberOption kLastCommitCacheBytes;
extern const NumberOption kRateLimitApi;
extern const NumberOption kRateLimitGit;
extern const NumberOption kQuotaPushBytes;
extern const NumberOption kQuotaWorkspaces;

// The option's value read with the number grammar (unsigned_decimal.h);
// nothing when the option has no value.
Result<std::optional<uint64_t>, std::string> number_option(OptionArgs options, const NumberOption& option);

}  // namespace orvel
