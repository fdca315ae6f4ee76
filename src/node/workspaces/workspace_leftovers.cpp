/*
 * Settles at start-up the directories left by creations, clones and archives that were cut short,
 * with the view deciding what each one means. It goes through the staged workspace copies first,
 * then the unfinished clones, and last the archives of changes that are still active. A failure
 * does not end the pass: it is counted or kept as text in WorkspaceLeftovers, which
 * workspace_leftover_lines turns into the start-up report. The checks and the renames after them
 * are not covered by one lock, so this must run before requests are served.
 */
#include "node/workspaces/workspace_leftovers.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "node/workspaces/checkout.h"
#include "node/workspaces/workspace_archive.h"
#include "node/workspaces/workspace_ops.h"
#include "node/workspaces/workspace_paths.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The directories (not links) directly inside `dir`, sorted by name.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  // The list is complete before the caller renames or removes entries, so those changes cannot
  // disturb the iteration. A missing or unreadable directory gives an empty list, and an error
  // part way ends it with what was found so far.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Drops the newline git prints, so that its output can be compared with a bare hex id.
std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void remove_leftover(const fs::path& path, WorkspaceLeftovers& out) {
  std::error_code ec;
  // A path that is already gone is no error for remove_all and counts as cleared. A whole tree
  // counts once, however many files it holds.
  fs::remove_all(path, ec);
  if (ec) {
    ++out.failed;
  } else {
    ++out.cleared;
  }
}

// A copy whose creation's op landed: the view holds the workspace at the
// commit the copy has checked out, and its own place is free.
bool landed_copy(const PlatformState& platform, const std::string& workspace, const fs::path& copy,
                 const fs::path& place) {
  std::optional<ContentHash> head = find_workspace(platform, workspace);
  if (!head) return false;
  std::optional<std::string> head_hex = workspace_head_hex(*head);
  if (!head_hex) return false;
  std::error_code ec;
  // The link itself is examined, so even a dangling link counts as something standing at the
  // place.
  if (fs::symlink_status(place, ec).type() != fs::file_type::not_found) return false;
  // A copy cut before its checkout was whole makes git fail or name another commit, and either way
  // it is not taken as landed.
  Result<std::string, std::string> checked_out = run_git_quiet({"rev-parse", "--verify", "HEAD^{commit}"}, copy);
  return checked_out && without_line_end(*checked_out) == *head_hex;
}

// Each change the view holds as active, as (change id, workspace).
std::vector<std::pair<std::string, std::string>> active_changes(const PlatformState& platform) {
  std::vector<std::pair<std::string, std::string>> out;
  // The ids are read through pointers into the view, so the lock is held while they are copied
  // out. It is released on return, before the caller moves any directory.
  auto guard = platform.cells.view->lock();
  const MaterializedView& view = guard.view();
  for (const auto& [workspace, head] : view.workspaces) {
    const auto* ids = view.changes_active_in(workspace);
    if (!ids) continue;
    for (const std::string& id : *ids) out.emplace_back(id, workspace);
  }
  return out;
}

// A status that cannot be read is neither not_found nor directory, so settle_cut_archive then
// leaves everything as it is.
fs::file_type type_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// An active change whose directory is in its versioned archive: moved back.
void settle_cut_archive(const fs::path& root, const std::string& change_id, const std::string& workspace,
                        WorkspaceLeftovers& out) {
  std::optional<WorkspacePlaces> places = workspace_places_of(root, workspace);
  if (!places) return;
  // The archive's name is derived from the change id, so an archive made for another change of the
  // same workspace is not picked up.
  const fs::path archived = path_join_owned(places->archive_base, archive_generation_name(change_id));
  if (!no_links_below_root(root, places->workspace) || !no_links_below_root(root, archived)) return;
  if (type_at(places->workspace) != fs::file_type::not_found) return;
  if (type_at(archived) != fs::file_type::directory) return;
  // Recorded whether or not the move works; an error left empty is what marks success for the
  // report.
  CutArchive cut{workspace, change_id, archived.string(), places->workspace.string(), {}};
  std::error_code ec;
  // The parent may be missing. If it cannot be made, the rename is skipped and this error is the
  // one reported.
  fs::create_directories(places->workspace.parent_path(), ec);
  if (!ec) fs::rename(archived, places->workspace, ec);
  if (ec) cut.error = ec.message();
  out.archives.push_back(std::move(cut));
}

}  // namespace

WorkspaceLeftovers settle_workspace_leftovers(const PlatformState& platform, const fs::path& root) {
  WorkspaceLeftovers out;
  const fs::path data = root / ".orvel";
  for (const fs::path& owner : subdirectories(data / "workspaces")) {
    for (const fs::path& repo : subdirectories(owner)) {
      for (const fs::path& entry : subdirectories(repo)) {
        // Ordinary workspace directories give no staged name and are passed over untouched.
        std::optional<std::string> name = staged_workspace_name(entry.filename().string());
        if (!name) continue;
        const std::string workspace =
            owner.filename().string() + "/" + repo.filename().string() + "/" + *name;
        // The place is beside the copy: for a/b/.demo.new the workspace is a/b/demo and the rename
        // stays inside a/b.
        const fs::path place = repo / *name;
        if (landed_copy(platform, workspace, entry, place)) {
          std::error_code ec;
          fs::rename(entry, place, ec);
          if (ec) {
            ++out.failed;
          } else {
            ++out.finished;
          }
          // Also reached when the rename failed. Falling through would delete the copy of a
          // workspace whose op has landed; skipping keeps it for the next start.
          continue;
        }
        remove_leftover(entry, out);
      }
    }
  }
  for (const fs::path& owner : subdirectories(data / "checkouts")) {
    for (const fs::path& entry : subdirectories(owner)) {
      const std::string file = entry.filename().string();
      // The leading dot and ".clone" take 7 characters, so a longer name has at least one
      // character between them: ".x.clone" has 8 and matches, "..clone" has 7 and does not.
      if (file.size() > 7 && file.front() == '.' && file.ends_with(".clone")) remove_leftover(entry, out);
    }
  }
  for (const auto& [change_id, workspace] : active_changes(platform))
    settle_cut_archive(root, change_id, workspace, out);
  return out;
}

std::string workspace_leftover_lines(const WorkspaceLeftovers& leftovers) {
  std::string out;
  if (leftovers.finished + leftovers.cleared > 0) {
    out += "workspaces: " + std::to_string(leftovers.finished) + " creations cut by a stop finished, " +
           std::to_string(leftovers.cleared) + " cleared\n";
  }
  // Archives that could not be moved back are not in this count; each has its own line below.
  if (leftovers.failed > 0) {
    out += "workspaces: " + std::to_string(leftovers.failed) +
           " leftovers could not be settled; they are tried again at the next start\n";
  }
  for (const CutArchive& cut : leftovers.archives) {
    out += "workspaces: the archive of " + cut.workspace + " (change " + cut.change_id +
           ") was cut by a stop before the log recorded it";
    if (cut.error.empty()) {
      out += "; " + cut.archived + " is moved back to " + cut.active +
             ", and the change keeps its workspace until its owner archives it again\n";
    } else {
      out += ", but " + cut.archived + " could not be moved back to " + cut.active + ": " + cut.error +
             "; it is tried again at the next start\n";
    }
  }
  return out;
}

}  // namespace orvel
