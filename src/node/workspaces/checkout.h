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
// proposal ref); check the commit out detached; copy; point `origin` at
// "{api_base}/{owner/repo}.git". Clone, fetch and checkout run with
// gc.auto=0 and maintenance.auto=false, and the clone writes both into the
// template's configuration, so neither the template nor any copy runs
// automatic garbage collection or background maintenance.
//
// A failure part way removes what this call created (a template it was
// cloning, the workspace directory) so that the next request can start
// afresh; a template that already existed stays as git left it.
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
  std::filesystem::path workspace;
};

// The copy step's duration in milliseconds, or the failing step's text.
Result<double, std::string> materialize_checkout(const CheckoutPlaces& places, std::string_view repo,
                                                 std::string_view commit, std::string_view api_base);

}  // namespace orvel
