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
// Every call is bounded: at kQueueGitTimeLimit git and whatever it started
// are killed; at most kQueueGitOutputCap bytes of standard output are kept
// (a streaming call hands every piece to its sink and keeps nothing), and
// kQueueGitErrorCap of standard error.
//
// Errors: "spawn git: {}" when git cannot be started (the system's text);
// "git {command} did not end within {} s" at the time limit; "git {command}
// wrote more than 16777216 bytes" past the output cap; otherwise git's
// standard error, invalid UTF-8 replaced, trimmed, or "git {command} ended by
// signal {}" / "git {command} failed with exit status {}" when it said nothing.
#pragma once

#include <chrono>
#include <cstddef>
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
// The same with `extra` ("NAME=value" entries) added to the environment.
Result<std::string, std::string> run_queue_git(const std::string& directory, const std::vector<std::string>& args,
                                               const EnvList& extra);

// Plain git in `directory` (the executor's runner): the repository's
// arguments, -c core.hooksPath=/dev/null, then `args`. Success: standard output
// with invalid UTF-8 replaced, not trimmed.
Result<std::string, std::string> run_plain_git(const std::string& directory, const std::vector<std::string>& args);

// "-c" pairs that switch off every filter the configuration git reads in
// `directory` defines (the repository's own: the system's and the global one
// are never read), for a checkout of a tree whose attributes may name them:
// for each filter name, empty clean, smudge and process commands, which git
// takes as no filter, and required=false. Empty when none is defined or the
// configuration cannot be read.
std::vector<std::string> filters_off_arguments(const std::string& directory);

// A checkout of `revision` (a commit id in hex) at the empty directory
// `checkout` that is a repository of its own, not a worktree of
// `repository`: `git clone --local --no-checkout --template=` of the
// repository (its objects hard-linked where the file system allows, copied
// otherwise; its branches and tags as the clone's), then `checkout --detach`
// of the revision with `config` ("-c" pairs) before the command. A clone
// that fails (a file of the objects directory replaced while it was linked)
// is made again, at most three times in all. git run later in the checkout
// reads nothing of `repository`.
Result<Ok, std::string> clone_for_job(const std::string& repository, const std::string& checkout,
                                      const std::string& revision, const std::vector<std::string>& config);

// Streams the standard output of git under the queue's identity (the
// arguments of run_queue_git) to `sink`; a run the sink stopped is a success.
Result<Ok, std::string> stream_queue_git(const std::string& directory, const std::vector<std::string>& args,
                                         const OutputSink& sink);

// The most one queue git may take: checkouts of a large tree included.
inline constexpr std::chrono::milliseconds kQueueGitTimeLimit{600'000};
// Standard output kept by run_queue_git and run_plain_git (16 MiB).
inline constexpr size_t kQueueGitOutputCap = size_t{16} << 20;
// Standard error kept by every call (64 KiB).
inline constexpr size_t kQueueGitErrorCap = size_t{64} << 10;

inline constexpr const char* kQueueCommitterName = "orvel-queue";
inline constexpr const char* kQueueCommitterEmail = "queue@orvel.invalid";

}  // namespace orvel
