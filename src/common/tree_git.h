// How the node runs git over a tree it did not write: a proposal checked out
// in the merge queue's speculation and job worktrees, a branch checked out in
// a workspace's template clone.
//
// git finds programs to run in two places. Hooks, under core.hooksPath: a
// relative path there is taken from the top of the work tree, that is, from
// the tree's own files. And configuration naming filter, diff and merge
// drivers, textconv and external diff commands, fsmonitor, ssh commands or
// submodule recursion, which a tree's .gitattributes or .gitmodules then
// only has to ask for. So every git the node runs in a worktree or checkout:
//
//   - takes kTreeGitArguments before its command: core.hooksPath=/dev/null,
//     so git looks for /dev/null/<hook> and finds no hook, whatever the
//     repository's configuration says;
//   - runs with kTreeGitEnvironment: no system and no global configuration
//     (the node user's ~/.gitconfig, where `git lfs install` puts a filter,
//     say), so the only configuration git reads is the repository's own,
//     which the node alone writes and which names no driver.
//
// git reads no configuration from a work tree's files: a `.git` path in a
// tree is refused at checkout, and what .gitmodules names is run only when
// the configuration above asks for it.
//
//   git --git-dir=... -c core.hooksPath=/dev/null <command> ...
//   with GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace orvel {

inline constexpr std::array<std::string_view, 2> kTreeGitArguments = {"-c", "core.hooksPath=/dev/null"};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kTreeGitEnvironment = {{
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
}};

}  // namespace orvel
