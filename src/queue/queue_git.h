// The merge queue's git runners.
//
// Every call names its repository explicitly: `--git-dir` (and `--work-tree`
// for a repository with a work tree) built from the directory given, made
// absolute, so git never searches upwards for an enclosing repository; and
// every variable beginning with "GIT_" is removed from the node's environment
// before GIT_TERMINAL_PROMPT=0 is set, so no GIT_DIR, GIT_INDEX_FILE or the
// like of the node's own environment can send git elsewhere. The worktrees
// hold proposals, so every call runs as common/tree_git.h says: `-c
// core.hooksPath=/dev/null` after the repository's arguments, and neither the
// system's nor the node user's global configuration. Standard input is the
// null device; output and error are captured.
//
// Errors: "spawn git: {}" when git cannot be started (the system's text);
// otherwise git's standard error, invalid UTF-8 replaced, trimmed.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "queue/child_process.h"

namespace orvel {

// The environment of every queue git call (see above).
EnvList queue_git_environment();

// The leading arguments that name the repository at `directory`: a directory
// holding ".git" (a repository with a work tree, or a worktree) gives
// --git-dir=<dir>/.git and --work-tree=<dir>; any other gives --git-dir=<dir>
// (a bare repository).
std::vector<std::string> repository_arguments(const std::string& directory);

// git under the queue's identity: the repository's arguments, -c
// core.hooksPath=/dev/null, -c user.name=orvel-queue, -c
// user.email=queue@orvel.invalid, -c commit.gpgsign=false, then `args`, run in
// `directory`. Success: standard output with invalid UTF-8 replaced.
Result<std::string, std::string> run_queue_git(const std::string& directory, const std::vector<std::string>& args);

// Plain git in `directory` (the executor's runner): the repository's
// arguments, -c core.hooksPath=/dev/null, then `args`. Success: standard output
// with invalid UTF-8 replaced, not trimmed.
Result<std::string, std::string> run_plain_git(const std::string& directory, const std::vector<std::string>& args);

inline constexpr const char* kQueueCommitterName = "orvel-queue";
inline constexpr const char* kQueueCommitterEmail = "queue@orvel.invalid";

}  // namespace orvel
