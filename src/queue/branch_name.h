// Branch names the queue accepts from a client: exactly those that
// `git check-ref-format --branch` accepts outside a repository, less the
// shorthands git would expand ("@" and "@{...}"). A name is refused when:
//   it is empty, is "HEAD", or begins with '-';
//   it begins or ends with '/', or holds "//";
//   a '/'-separated component begins with '.' or ends with ".lock";
//   it holds "..", "@{", or a byte below 0x20, DEL, space, '~', '^', ':',
//   '?', '*', '[' or '\' (NUL included);
//   it ends with '.', or is "@".
// The queue answers such a name with kNotABranchName.
#pragma once

#include <string_view>

namespace orvel {

inline constexpr std::string_view kNotABranchName = "that is not a branch name";

bool is_valid_branch_name(std::string_view name);

}  // namespace orvel
