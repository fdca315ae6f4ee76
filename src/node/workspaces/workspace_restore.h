// Workspaces the log holds whose directories are not on disk, checked out
// again at start.
//
// Whether a workspace exists is the log's word (workspace_api.h): a creation
// of a name the view holds is refused, so a workspace whose directory is gone
// could never be made or used again. That is the state of every workspace
// after an import, since an export carries no workspace's files, and of one
// whose directory was removed by hand. Before the node serves, each workspace
// the view holds with nothing at its own place is made again as a creation
// makes it (checkout.h): the commit the view records as its head, checked out
// from its repository into the hidden staging place, its origin this node,
// and renamed into place. No op is written: the log already holds the
// workspace at that head. Nothing past the head comes back in it: commits
// pushed from the old directory stay on the branches they were pushed to,
// and uncommitted changes and commits never pushed are lost.
//
// A workspace whose head its repository lacks (a commit that never reached
// the node, or that the export's bundle did not carry because no ref held
// it), whose repository is missing, or whose place cannot be used is left
// as it is and named on standard error; the next start tries it again, so a
// head pushed to the repository meanwhile brings it back.
// Runs after the leftovers of a stop are settled (workspace_leftovers.h), so
// a copy a kill left and an archive cut short are already back in place and
// not made twice. Each workspace is made under its repository's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "node/platform/platform_state.h"

namespace orvel {

struct UnrestoredWorkspace {
  std::string workspace;  // owner/repo/name
  std::string head;       // the head the log records, as git prints it
  std::string error;
};

struct RestoredWorkspaces {
  uint64_t restored = 0;
  std::vector<UnrestoredWorkspace> failed;
};

// `api_base` is the origin the checkouts get, "{scheme}://127.0.0.1:{port}".
RestoredWorkspaces restore_missing_workspaces(const PlatformState& platform, const std::filesystem::path& root,
                                              const std::string& api_base);

// The start-up lines: nothing when every workspace was in place, else
// "workspaces: {} the log holds were not on disk and are checked out again at the heads it records; work never
//  pushed to the node from them is lost"
// and for each that could not be made
// "workspaces: {workspace} is not on disk and could not be checked out again at {head}: {error}; it is tried
//  again at the next start".
std::string workspace_restore_lines(const RestoredWorkspaces& restored);

}  // namespace orvel
