// Creating, configuring and adopting the bare repositories the node serves.
//
// Every repository carries the same git configuration, set with `git config`
// in the repository, in this order:
//
//   receive.certNonceSeed        "1e-<64 hex>" made once, never replaced
//   http.receivepack             true
//   core.hooksPath               <canonical repository path>/hooks
//   gpg.format                   ssh
//   gpg.ssh.allowedSignersFile   <canonical root>/.orvel/allowed_signers
//   uploadpack.allowFilter       true
//   uploadpack.allowAnySHA1InWant true
//   core.commitGraph             true
//   gc.writeCommitGraph          true
//
// and the node's pre-receive hook (pre_receive_hook.h) in hooks/pre-receive,
// mode 0755. The hook is written to a temporary sibling and renamed over the
// old one, so a push that runs it meanwhile (through orvel-ssh, which does
// not wait for the node) runs either the old script or the new one whole.
//
// A start reads each repository's own settings once (`git config --local
// --list`) and writes only those that do not hold, so a start whose settings
// all hold writes no configuration and no hook. A run that writes first
// leaves the mark `orvel-config-write` (this process's id, made durable) in
// the repository and removes it once its gits have ended by themselves; a
// stop that kills a `git config` in its write (SIGKILL: the child group's
// guardian kills git with it) leaves the mark beside git's config.lock.
// git renames config.lock over config, so the file itself is always whole.
// The next start settles such a lock: it removes config.lock when the mark
// names another process, the lock was made no earlier than the mark, and
// before `.orvel/wdlock` (this node's hold on the root: no other node runs
// there, and git holds config.lock only for the moments of one rewrite, so
// that lock is no running git's), and no git runs in the repository
// (git_runs_in). Any other config.lock refuses a start that
// must write, naming the file and what to do. A graceful stop (SIGTERM,
// stop_deferral.h) lets the running `git config` finish and starts no other.
// An older start set up `core.hooksPath hooks` (relative, which a worktree
// of the repository takes from its checked-out tree); the absolute path does
// not hold to it, so it is written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "node/platform/api_reply.h"

namespace orvel {

// The repository (its name, a leading run of `name`'s pieces) whose directory
// already holds `name`'s path: a directory with `objects` and `HEAD`.
std::optional<std::string> enclosing_repository(const std::string& root, std::string_view name);

// Creates the bare repository `name` under `root` (`git init --bare -q --
// <path>`) and configures it; gives its path. Errors: "bad repo name"
// (InvalidInput), the name itself (AlreadyExists) when anything is at the
// path, "inside the repository {outer}" (InvalidInput) when an existing
// repository holds the path, "git init failed" (Other), or configure_repo's
// error; a repository
// whose configuration failed stays on disk.
Result<std::string, IoError> init_bare_repo(const std::string& root, std::string_view name);

// The mark a configuration write leaves in the repository while it runs.
inline constexpr const char* kConfigWriteMark = "orvel-config-write";

// Writes what of the configuration and the hook does not hold yet into an
// existing repository. Makes hooks/ when it is missing. The first failure
// ends the run, with a message naming the repository's file and what to do
// ("git config could not set {key} in {repo}/config: {git's words}; ...",
// "{repo}/config.lock exists: ...", "git cannot read {repo}/config: ...").
// A config.lock it settles (above) is added to `settled`, when given.
Status<IoError> configure_repo(const std::string& root, const std::string& repo_path,
                               std::vector<std::string>* settled = nullptr);

// init_bare_repo for start-up (--create), keeping only the error.
Status<IoError> create_bare_repo(const std::string& root, std::string_view name);

// Checks that `name` is a bare repository (its `objects` is a directory) and
// configures it; "{name}: not a bare git repository" (NotFound) otherwise.
Status<IoError> prepare_served_repo(const std::string& root, std::string_view name,
                                    std::vector<std::string>* settled = nullptr);

struct Adoption {
  size_t adopted = 0;
  std::vector<std::string> skipped;  // what the scan left out (repo_scan.h), for the operator's log
  // "{name}/objects/{dir}": quarantines of pushes that never finished, removed
  // (push_quarantine.h), for the operator's log.
  std::vector<std::string> quarantines_removed;
  // "{name}/objects/pack/tmp_pack_Ab12Cd": temporaries a repack or graph write that
  // never finished left (pack_upkeep.h), removed, for the operator's log.
  std::vector<std::string> upkeep_leftovers_removed;
  // "{repo path}/config.lock": locks stopped configuration writes of an
  // earlier start left, removed, for the operator's log.
  std::vector<std::string> config_locks_removed;
  std::vector<std::string> repos;  // the names adopted ("team/site.git"), in order
};

// Configures every repository under the root, in sorted order, and removes
// the quarantines its unfinished pushes left and the temporaries its
// unfinished pack upkeep left (no git runs in it yet); the first failure stops
// adoption, and so does a stop signal held back meanwhile (stop_deferral.h).
// "cannot list repositories under the root: {}"
// (InvalidInput) when the root cannot be read.
Result<Adoption, IoError> adopt_repositories(const std::string& root);

// The refusal reply {"error": error, "next": next}.
ApiReply repo_error_reply(uint16_t status, std::string_view error, std::string_view next);

// POST /api/repo with body {"name": "owner/repo.git"}: 201
// {"created":true,"format_version":1,"name":...}, or 400, 409 or 500. The
// name ends in ".git" and passes repo_name_fault (common/git_names.h: pieces
// of at most 100 bytes of letters, digits, '-', '.' and '_', none but the last
// ending in ".git"), else 400 "that is not a legal repository name" with the
// rule in `next`; a name inside an existing repository is 400 "that name lies
// inside the repository {outer}". A name that would contain a repository
// already exists as a directory: 409.
ApiReply create_repo(const std::string& root, std::string_view body);

}  // namespace orvel
