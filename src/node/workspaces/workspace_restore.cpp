#include "node/workspaces/workspace_restore.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "node/workspaces/checkout.h"
#include "node/workspaces/repo_locks.h"
#include "node/workspaces/workspace_ops.h"
#include "node/workspaces/workspace_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Every workspace the view holds, with its head; copied out so that no view
// lock is held across a git run.
std::map<std::string, ContentHash> held_workspaces(const PlatformState& platform) {
  auto guard = platform.cells.view->lock();
  return guard.view().workspaces;
}

bool nothing_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Makes one missing workspace again; its failure's text.
Status<std::string> restore_one(const fs::path& root, const std::string& workspace, const WorkspacePlaces& places,
                                const std::string& head, const std::string& api_base) {
  for (const fs::path& place : {places.template_, places.workspace, places.staging}) {
    if (Status<std::string> inside = no_links_below_root(root, place); !inside) return inside;
  }
  if (!exists_following_links(places.bare / "HEAD"))
    return Err("its repository " + places.bare.string() + " is not under the root");
  if (!run_git_quiet({"cat-file", "-e", head + "^{commit}"}, places.bare))
    return Err(places.bare.string() + " does not hold that commit (no ref held it when the export was taken, or it "
               "never reached the node): push it there from a clone that has it");
  const std::string repo = workspace.substr(0, workspace.rfind('/'));
  Result<double, std::string> copied =
      materialize_checkout(CheckoutPlaces{places.bare, places.template_, places.staging}, repo, head, api_base);
  if (!copied) return Err(std::move(copied.error()));
  std::error_code ec;
  fs::rename(places.staging, places.workspace, ec);
  if (ec) {
    fs::remove_all(places.staging, ec);
    return Err("put " + places.staging.string() + " in place: " + ec.message());
  }
  return Ok{};
}

// A failure's text on one line of the operator's log: git's several lines
// of standard error joined by "; ".
std::string one_line(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) piece.remove_suffix(1);
    if (!piece.empty()) out += (out.empty() ? "" : "; ") + std::string(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

RestoredWorkspaces restore_missing_workspaces(const PlatformState& platform, const fs::path& root,
                                              const std::string& api_base) {
  RestoredWorkspaces out;
  for (const auto& [workspace, head_hash] : held_workspaces(platform)) {
    std::optional<WorkspacePlaces> places = workspace_places_of(root, workspace);
    if (!places) continue;  // a name no creation of this node makes has no place to restore
    std::optional<std::string> head = workspace_head_hex(head_hash);
    if (!head) continue;  // a head that is no git commit id names nothing to check out
    // Only a workspace with nothing at its place: a directory, or anything
    // else standing there, is the workspace or the operator's, never replaced.
    if (!nothing_at(places->workspace)) continue;
    RepoLockHandle handle = repo_lock_for(workspace.substr(0, workspace.rfind('/')));
    auto guard = lock_repo(handle);
    if (Status<std::string> made = restore_one(root, workspace, *places, *head, api_base); !made) {
      out.failed.push_back(UnrestoredWorkspace{workspace, *head, std::move(made.error())});
      continue;
    }
    ++out.restored;
  }
  return out;
}

std::string workspace_restore_lines(const RestoredWorkspaces& restored) {
  std::string out;
  if (restored.restored > 0) {
    out += "workspaces: " + std::to_string(restored.restored) +
           " the log holds were not on disk and are checked out again at the heads it records; work never pushed "
           "to the node from them is lost\n";
  }
  for (const UnrestoredWorkspace& w : restored.failed) {
    out += "workspaces: " + w.workspace + " is not on disk and could not be checked out again at " + w.head + ": " +
           one_line(w.error) + "; it is tried again at the next start\n";
  }
  return out;
}

}  // namespace orvel
