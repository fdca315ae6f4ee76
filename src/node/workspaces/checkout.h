// Checkout materialisation: a working copy of a repository at one commit,
// made as a copy of the repository's template clone.
//
//   root/.orvel/checkouts/owner/repo    the template: an ordinary clone of the
//                                       bare repository, detached at the commit
//                                       of the latest materialisation
//   root/.orvel/workspaces/owner/repo/n one workspace: `cp -R --reflink=auto`
//                                       of the template, origin set to the node
//
// Steps: clone the template (first time) or fetch into it; fetch the exact
// commit when the refs did not bring it (a base reachable only from a
// proposal ref); check the commit out detached, forced; copy; point `origin`
// at "{api_base}/{owner/repo}.git". Clone, fetch and checkout run with
// gc.auto=0 and maintenance.auto=false, and the clone writes both into the
// template's configuration, so neither the template nor any copy runs
// automatic garbage collection or background maintenance.
//
// What a killed node leaves is recognised and cleared here, so that a kill
// costs at most the creation it cut:
//   - a template is cloned (without a checkout) into its hidden sibling
//     ".{repo}.clone" (template_clone_place) and renamed into place whole, so a template that exists finished cloning;
//     a staging clone left by a kill is removed before the next clone;
//   - a template holding a git lock file (`*.lock` anywhere under its .git
//     but its object store and reflogs) is one in which a git of an earlier run was
//     killed, since every git in it runs under the repository's lock: it is
//     removed and cloned afresh, as its working tree may be half-updated;
//   - the checkout is forced, so a tree and index that a killed checkout left
//     ahead of HEAD are reset to the commit rather than refused as changes;
//   - the copy goes to `workspace`, which the caller keeps out of the
//     workspace's own place until its op has landed; whatever is there
//     already is removed first.
// A failure part way removes what this call created (a template it was
// cloning, the copy) so that the next request can start afresh. A directory
// at the template's place that holds no .git was not made by the node: git is
// asked to clone into it, as git would into any such directory, and it stays
// as git left it.
//
// Runs under the repository's lock (repo_locks.h); reads no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvel {

// git with `args`, no input, GIT_TERMINAL_PROMPT=0, output and error
// captured; in `cwd`, or the node's own directory without one. The template
// and the workspaces hold any tree a push brought, so git runs as
// common/tree_git.h says: `-c core.hooksPath=/dev/null` before `args`, no
// system or global configuration. Its standard output (not trimmed), or
// "spawn git: {}" / "git [\"a\", \"b\"]: {stderr}" (`args` alone).
Result<std::string, std::string> run_git_quiet(const std::vector<std::string>& args,
                                               const std::optional<std::filesystem::path>& cwd = std::nullopt);

// "-c", "gc.auto=0", "-c", "maintenance.auto=false", then `args`.
std::vector<std::string> maintenance_off_args(const std::vector<std::string>& args);
Result<std::string, std::string> run_git_maintenance_off(const std::vector<std::string>& args,
                                                         const std::optional<std::filesystem::path>& cwd);

// The bracketed, quoted form of an argument list in git failure texts.
std::string quoted_arg_list(const std::vector<std::string>& args);

struct CheckoutPlaces {
  std::filesystem::path bare;
  std::filesystem::path template_;
  std::filesystem::path workspace;  // where the copy is made
};

// root/.orvel/checkouts/owner/.repo.clone: where the template of
// root/.orvel/checkouts/owner/repo is cloned before it is renamed into place.
// No repository is named with a leading '.', so no template is ever there.
std::filesystem::path template_clone_place(const std::filesystem::path& template_);

// Whether a git lock file lies anywhere under `git_dir` outside its object
// store and reflogs: a git command that was killed in it left its changes
// half made.
bool has_git_lock_file(const std::filesystem::path& git_dir);

// The copy step's duration in milliseconds, or the failing step's text.
Result<double, std::string> materialize_checkout(const CheckoutPlaces& places, std::string_view repo,
                                                 std::string_view commit, std::string_view api_base);

}  // namespace orvel
