// Where workspaces live under the repository root, and the checks that keep
// every path built from a request inside that root.
//
//   root/owner/repo.git                                   the bare repository
//   root/.orvel/checkouts/owner/repo                      the template clone
//   root/.orvel/workspaces/owner/repo/name                a workspace
//   root/.orvel/workspaces/owner/repo/.name.new           its copy while its op is under way
//   root/.orvel/archive/workspaces/owner/repo/name/<gen>  an archived generation
//
// A path segment taken from a request (owner, repository, workspace name) is
// valid when it is non-empty, does not begin with '.', and holds only ASCII
// letters, digits, '.', '_' and '-'; so no segment is "..", hidden or holds a
// separator. A workspace name holds at most kMaxWorkspaceNameBytes bytes, so
// every file name the node makes of it fits a file system's 255 bytes (its
// copy's ".{name}.new" being the longest). Beyond that, no directory between the root and a workspace,
// template or archive may be a symbolic link: a link there would let a
// request's path leave the root, so it is refused instead of followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

bool valid_path_segment(std::string_view segment);

inline constexpr size_t kMaxWorkspaceNameBytes = 250;

// "owner/repo" split into its two pieces; nothing unless exactly two.
struct RepoPieces {
  std::string owner;
  std::string repo;
};
std::optional<RepoPieces> split_owner_repo(std::string_view repo);

struct WorkspacePlaces {
  std::filesystem::path bare;       // root/owner/repo.git
  std::filesystem::path template_;  // root/.orvel/checkouts/owner/repo
  std::filesystem::path workspace;  // root/.orvel/workspaces/owner/repo/name
  std::filesystem::path staging;    // root/.orvel/workspaces/owner/repo/.name.new
  std::filesystem::path archive_base;  // root/.orvel/archive/workspaces/owner/repo/name
};
WorkspacePlaces workspace_places(const std::filesystem::path& root, const RepoPieces& repo, std::string_view name);

// The places of a workspace name as the log holds it ("owner/repo/name");
// nothing when it is not three valid segments (a name no creation of this
// node makes).
std::optional<WorkspacePlaces> workspace_places_of(const std::filesystem::path& root, std::string_view workspace);

// The workspace name of a staging directory's file name (".fix-1.new" ->
// "fix-1"); nothing for any other name.
std::optional<std::string> staged_workspace_name(std::string_view file_name);

// Joins an owned piece onto a path.
std::filesystem::path path_join_owned(const std::filesystem::path& base, std::string piece);

// Fails with a text naming the first existing component of `path` below
// `root` that is a symbolic link (or cannot be examined). `path` must lie
// under `root` lexically.
Status<std::string> no_links_below_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether anything is at `path`, following symbolic links; an error counts as nothing.
bool exists_following_links(const std::filesystem::path& path);

}  // namespace orvel
