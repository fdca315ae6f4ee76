// What creations cut by a kill left under the root, settled at start.
//
// A workspace creation copies into root/.orvel/workspaces/owner/repo/.name.new
// and renames the copy to its own name only once its op has landed; a
// template is cloned into root/.orvel/checkouts/owner/.repo.clone and renamed
// into place whole (checkout.h). A node killed part way leaves one of these
// hidden directories behind. Before the node serves, each is settled:
//
//   .name.new  the view holds owner/repo/name at the commit the copy is
//              checked out at, and nothing is at the workspace's own place:
//              the creation's op landed and only the rename was cut, so the
//              copy is renamed into place (finished)
//   .name.new  anything else: removed (cleared); the creation it belonged to
//              never landed, and a retry makes the workspace afresh
//   .repo.clone  removed (cleared)
//
// An archive cut by a kill is settled from the log. The archive handler moves
// the workspace into its versioned archive before its ArchiveChange is
// recorded (workspace_archive.h), so a kill in between leaves a change the log
// still holds as active whose directory is at
// root/.orvel/archive/workspaces/owner/repo/name/<generation>. For each change
// the view holds as active:
//
//   its active directory is absent and its versioned archive is a directory:
//              the archive never happened; the archive is renamed back to the
//              active directory (the owner's retry archives it again)
//   anything else: left as it is; a landed ArchiveChange has taken the change
//              out of this set, so its archive stands
//
// A workspace the view holds is never removed, and nothing but these hidden
// names and these archives is touched: a template a killed git left half-changed is recognised
// by the next creation (checkout.h), a workspace directory the view does not
// hold by the next creation of its name (workspace_api.h). Symbolic links
// are not followed. Runs before any request, so no repository lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "node/platform/platform_state.h"

namespace orvel {

// An archive cut before its ArchiveChange was recorded, and its move back.
struct CutArchive {
  std::string workspace;  // owner/repo/name
  std::string change_id;
  std::string archived;   // the versioned archive it was found at
  std::string active;     // the active directory it is moved back to
  std::string error;      // why the move back failed; empty when it was made
};

struct WorkspaceLeftovers {
  uint64_t finished = 0;  // copies renamed into place
  uint64_t cleared = 0;   // staging copies and clones removed
  uint64_t failed = 0;    // ones that could not be settled (left for the next start)
  std::vector<CutArchive> archives;
};

WorkspaceLeftovers settle_workspace_leftovers(const PlatformState& platform, const std::filesystem::path& root);

// The start-up lines: nothing when nothing was left, else
// "workspaces: {} creations cut by a stop finished, {} cleared" and, when any
// failed, "workspaces: {} leftovers could not be settled; they are tried again at the next start";
// then one line for each cut archive:
// "workspaces: the archive of {workspace} (change {id}) was cut by a stop before the log recorded it; {archived}
//  is moved back to {active}, and the change keeps its workspace until its owner archives it again"
// or, when the move failed,
// "workspaces: the archive of {workspace} (change {id}) was cut by a stop before the log recorded it, but {archived}
//  could not be moved back to {active}: {error}; it is tried again at the next start".
std::string workspace_leftover_lines(const WorkspaceLeftovers& leftovers);

}  // namespace orvel
