// git as the offline modes run it, and the heads of a bundle.
//
// git is found on the search path and started with an explicit argument list
// (no shell), in a given working directory, with the node's environment plus
// GIT_TERMINAL_PROMPT=0 and an empty standard input. Paths that come from the
// operator follow a "--" in every argument list, so none is read as an option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/portable/export_log.h"

namespace orvel {

// git's standard output (invalid UTF-8 replaced), or:
//   "spawn git: {}"       git could not be started (the I/O error; a missing
//                         working directory shows here)
//   "git {} in {}: {}"    git failed: the arguments joined by spaces, the
//                         working directory, git's standard error trimmed
Result<std::string, std::string> run_export_git(const std::vector<std::string>& args, const std::string& cwd);

// The same with git's standard input read from `stdin_fd` (duplicated for
// the child; -1 for an empty input); failures name `shown_args` in place of
// `args`.
Result<std::string, std::string> run_export_git_reading(const std::vector<std::string>& args, const std::string& cwd,
                                                        int stdin_fd, const std::vector<std::string>& shown_args);

// The heads of the bundle open on `fd`: ref name -> object id as git lists
// them. git is given /dev/stdin, which reaches that very file whatever its name
// says meanwhile, so nothing beside the name (`<path>.git`, a `gitdir:` file)
// can stand in for it. Lines that name no ref under "refs/" (the HEAD line)
// are left out. Refused: "the bundle lists {} twice, which git cannot restore"
// (git lists such a header and then refuses to clone it), and the failures of
// run_export_git, which name `shown_path` ("git bundle list-heads -- {} in .: {}").
Result<RefMap, std::string> parse_bundle_heads(int fd, const std::string& shown_path);

// The first ref under "refs/" that the listing names more than once.
std::optional<std::string> repeated_bundle_head(std::string_view listing);

// The `bundle list-heads` output as heads: "<oid> <ref>" lines, a carriage
// return before a newline dropped; a later line for the same ref replaces an
// earlier one (parse_bundle_heads refuses such a listing first).
RefMap bundle_heads_of_listing(std::string_view listing);

// The bundle heads whose ref the log does not name for the repository.
uint64_t count_unlisted_refs(const RefMap& heads, const RefMap& log_refs);

}  // namespace orvel
