// The serving mode's options: how they are found and how their values read.
//
// The options are the arguments from the third on (the first two are the
// repository root and the port). They are found by exact, case-sensitive
// comparison of whole arguments: no prefixes, no "--name=value" form. A value
// option takes the argument after its first occurrence; later occurrences are
// never looked at. A flag is on when any option argument equals its name.
//
// Before any option is read, check_option_words reads the options from left
// to right as the table below spells them, and refuses every argument the
// node would not understand: a name it does not know (or a mode's name out of
// place), a word where a name belongs, a value option without its value (the
// end of the line, or another option's name where the value belongs), and a
// value option given twice (only --create repeats). After it passes, every
// argument is either a known name or the value of the name before it, so the
// lookups below cannot mistake one for the other.
//
//   orvel-node /srv/r 8417 --acl-file a.acl --passkeys
//     option_value(options, "--acl-file") -> "a.acl"
//     has_option(options, "--passkeys")   -> true
//   orvel-node /srv/r 8417 --keys-fiel k
//     check_option_words -> "unknown option `--keys-fiel` (did you mean --keys-file?); ..."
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

// What the value of an option is, each kind with one check run at start
// before anything is created or written (option_values.h):
enum class ValueKind {
  None,            // a flag: it takes no value
  InputFile,       // a file the node reads: it exists and every line of it reads
  WrittenFile,     // a file the node creates or replaces: no other option's file
  ReadWrittenFile, // a file the node reads back and writes: both of the above
  Directory,       // an existing directory
  Program,         // an existing file the node may run (named in forced commands)
  RepositoryName,  // a repository the node serves: owner/name.git
  SiteRepository,  // a repository as pages name it: owner/name
  Address,         // a numeric listen address (a host name too, with TLS)
  Number,          // decimal digits (NumberOption below gives the bounds)
  UidRange,        // FIRST-LAST, a range of uids (queue/job_users.h)
};

// One option of the serving mode: its name, what its value is (None for a
// flag) and whether it may be given more than once.
struct OptionSpec {
  std::string_view name;
  ValueKind kind;
  bool repeatable = false;
  bool takes_value() const { return kind != ValueKind::None; }
};

// Every option the serving mode knows. An option missing here is refused as
// unknown, so a new option is added here first.
extern const std::vector<OptionSpec> kServingOptions;

// The table's entry for `name`, or nothing.
const OptionSpec* find_serving_option(std::string_view name);

// The refusal of the first option argument, from the left, that the node does
// not understand (see above); success when every argument is understood.
Status<std::string> check_option_words(OptionArgs options);

// The argument after the first occurrence of `name`; nothing when the name
// does not occur or its first occurrence is the last argument.
std::optional<std::string> option_value(OptionArgs options, std::string_view name);

// Whether any option argument equals `name`: a flag's state, and "given
// anywhere among the options" for the rules that ask only that.
bool has_option(OptionArgs options, std::string_view name);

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
extern const NumberOption kRepoRefLimit;
extern const NumberOption kAccountProposalLimit;
extern const NumberOption kRefStateLimit;
extern const NumberOption kReadyMinFreeBytes;
extern const NumberOption kPageGitLimit;
extern const NumberOption kGitWriteStallSecs;
extern const NumberOption kRequestLogMaxBytes;
extern const NumberOption kLastCommitCacheBytes;
extern const NumberOption kRateLimitApi;
extern const NumberOption kRateLimitGit;
extern const NumberOption kQuotaPushBytes;
extern const NumberOption kQuotaWorkspaces;
extern const NumberOption kQueueCheckoutBytes;
extern const NumberOption kBodyMemoryLimit;
extern const NumberOption kAnonBodyMemoryLimit;
extern const NumberOption kBodyTimeLimit;
extern const NumberOption kConnectionsPerAddress;

// The option's value read with the number grammar (unsigned_decimal.h);
// nothing when the option has no value.
Result<std::optional<uint64_t>, std::string> number_option(OptionArgs options, const NumberOption& option);

}  // namespace orvel
