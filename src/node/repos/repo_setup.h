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
// Configuration is rewritten for every repository at every start (adoption),
// on creation and on `--create` of an existing repository; a repository an
// older start set up with the relative `core.hooksPath hooks` (which a
// worktree of it takes from its checked-out tree) gets the absolute path.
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

// Writes the configuration and the hook into an existing repository. Makes
// hooks/ when it is missing. The first failure ends the run ("git config
// failed", kind Other; or the error of starting git or writing the hook).
Status<IoError> configure_repo(const std::string& root, const std::string& repo_path);

// init_bare_repo for start-up (--create), keeping only the error.
Status<IoError> create_bare_repo(const std::string& root, std::string_view name);

// Checks that `name` is a bare repository (its `objects` is a directory) and
// configures it; "{name}: not a bare git repository" (NotFound) otherwise.
Status<IoError> prepare_served_repo(const std::string& root, std::string_view name);

struct Adoption {
  size_t adopted = 0;
  std::vector<std::string> skipped;  // what the scan left out (repo_scan.h), for the operator's log
  // "{name}/objects/{dir}": quarantines of pushes that never finished, removed
  // (push_quarantine.h), for the operator's log.
  std::vector<std::string> quarantines_removed;
  // "{name}/objects/pack/tmp_pack_Ab12Cd": temporaries a repack or graph write that
  // never finished left (pack_upkeep.h), removed, for the operator's log.
  std::vector<std::string> upkeep_leftovers_removed;
  std::vector<std::string> repos;  // the names adopted ("team/site.git"), in order
};

// Configures every repository under the root, in sorted order, and removes
// the quarantines its unfinished pushes left and the temporaries its
// unfinished pack upkeep left (no git runs in it yet); the first failure stops
// adoption. "cannot list repositories under the root: {}"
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
