/*
 * Works out where imports into a root keep their staging areas, finds what earlier runs left there
 * and sorts each find into a state. find_imports lists all three places for marker names, tries
 * each marker's lock, checks that its bytes carry the token of its file name, and derives the
 * state from those bytes and from what is on disk. The lock taken on a dead marker travels inside
 * FoundImport, so judging an import and clearing it happen under one lock. import_cut_off_in
 * builds on both steps to let a start go ahead or refuse it.
 */
#include "node/portable/import_staging.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "common/crash_point.h"
#include "node/portable/export_files.h"
#include "node/portable/locked_marker.h"

namespace orvel {

namespace {

constexpr std::string_view kInsidePrefix = ".orvel-import-";
constexpr std::string_view kUnderDataPrefix = ".import-";

// Needs a path without trailing slashes: "/srv/r" gives "r", but "/srv/r/" would give an empty
// name. That is why import_root_path runs first in find_imports.
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat does not follow links, so a dangling symlink counts as present. Any failure counts as
// absent.
bool anything_at(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Equal device and inode numbers mean two names of one file, so equal content in separate files is
// not enough. Checking the type of one side suffices once the inodes match.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The place's directory and the prefix of its staging names.
std::pair<std::string, std::string> place_of(const std::string& root, ImportPlace place) {
  // For root "/srv/r" and token T the staging paths come out as "/srv/.r.import-T",
  // "/srv/r/.orvel-import-T" and "/srv/r/.orvel/.import-T".
  switch (place) {
    case ImportPlace::Beside: return {parent_of(root), "." + base_name(root) + ".import-"};
    case ImportPlace::InsideEmpty: return {root, std::string(kInsidePrefix)};
    case ImportPlace::UnderData: break;
  }
  return {join_path(root, ".orvel"), std::string(kUnderDataPrefix)};
}

// The state a dead import's marker and staging area show. A line cut short by
// a kill counts as absent.
ImportState state_of(const std::string& bytes, const std::string& token, const std::string& staging,
                     const std::string& root) {
  // The caller must have checked that the bytes start with this token's head: remove_prefix on a
  // shorter view is undefined.
  std::string_view rest(bytes);
  rest.remove_prefix(import_marker_head(token).size());
  if (rest.starts_with(kImportPlacingLine)) {
    rest.remove_prefix(std::string_view(kImportPlacingLine).size());
    if (rest.starts_with(kImportFinishedLine)) return ImportState::Finished;
    // Nothing of the staging area left: whatever it moved is in place and the
    // clean-up was cut; the log in place as this very file proves the import whole.
    if (!anything_at(staging)) return ImportState::Finished;
    // Covers a kill after the log was placed but before "finished" was written: the pin and the
    // log in the root are then hard links to one inode. Without this test such an import would be
    // reported as Placing.
    const std::string pin = join_path(join_path(staging, kImportWorkDir), kImportLogPin);
    if (same_file(pin, join_path(join_path(root, ".orvel"), "ops.jsonl"))) return ImportState::Finished;
    return ImportState::Placing;
  }
  // A staging area renamed onto the root, or removed, leaves nothing to clear.
  return anything_at(staging) ? ImportState::Building : ImportState::Finished;
}

void find_in(const std::string& root, ImportPlace place, std::vector<FoundImport>& out) {
  const auto [dir, prefix] = place_of(root, place);
  std::vector<std::pair<std::string, std::string>> markers;  // file, token
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::optional<std::string> token = marker_file_token(e->d_name, prefix)) markers.emplace_back(e->d_name, *token);
    ::closedir(d);
  }
  for (const auto& [file, token] : markers) {
    FoundImport found;
    found.marker = join_path(dir, file);
    // The staging path is the marker's path less its last five characters, ".lock".
    found.staging = found.marker.substr(0, found.marker.size() - kMarkerLockSuffix.size());
    std::optional<OpenedMarker> opened = open_locked_marker(found.marker);
    if (!opened) continue;
    // A live run's marker is reported without reading its bytes, since its state may still change.
    // No lock is handed over, so found.lock stays empty.
    if (opened->held) {
      found.state = ImportState::Running;
      out.push_back(std::move(found));
      continue;
    }
    // 256 bytes hold the longest marker with room to spare: the head takes 13 + 32 + 1 = 46,
    // "placing\n" 8 and "finished\n" 9, together 63.
    const std::string bytes = read_marker_bytes(opened->fd.get(), 256);
    if (!bytes.starts_with(import_marker_head(token))) continue;  // proves nothing: not ours to judge
    found.state = state_of(bytes, token, found.staging, root);
    // Moving the descriptor out keeps the lock past this iteration. For a marker skipped above,
    // the descriptor closes here and the lock goes with it.
    found.lock = std::move(opened->fd);
    out.push_back(std::move(found));
  }
}

}  // namespace

std::string import_root_path(const std::string& root) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Does not trim the root itself, so pass a path that has been through import_root_path.
ImportStagingNames import_staging_names(const std::string& root, ImportPlace place, const std::string& token) {
  const auto [dir, prefix] = place_of(root, place);
  const std::string staging = join_path(dir, prefix + token);
  return ImportStagingNames{dir, staging, staging + std::string(kMarkerLockSuffix)};
}

std::string import_marker_head(const std::string& token) { return "orvel-import " + token + "\n"; }

std::vector<FoundImport> find_imports(const std::string& repo_root) {
  const std::string root = import_root_path(repo_root);
  std::vector<FoundImport> out;
  // Looks in every place whatever stands at the root now: a run that built beside a missing root
  // left its marker in the parent, even if the root has been made since.
  for (ImportPlace place : {ImportPlace::Beside, ImportPlace::InsideEmpty, ImportPlace::UnderData})
    find_in(root, place, out);
  return out;
}

Status<IoError> remove_import_tree(const std::string& path) {
  struct stat st;
  // A path that is already gone counts as removed, so a clean-up that was cut off can be repeated.
  // A symlink is unlinked itself and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status<IoError>(Ok{}) : Err(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(d);
    } else {
      return Err(IoError::from_errno(errno));
    }
    // The names were collected and the directory closed first, so nothing is deleted under an open
    // readdir, and deep trees do not pile up open descriptors.
    for (const std::string& name : names)
      if (Status<IoError> s = remove_import_tree(join_path(path, name)); !s) return s;
    crash_point("import-fs");
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(IoError::from_errno(errno));
    return Ok{};
  }
  crash_point("import-fs");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(IoError::from_errno(errno));
  return Ok{};
}

Status<IoError> clear_import(FoundImport& found) {
  if (Status<IoError> s = remove_import_tree(found.staging); !s) return s;
  crash_point("import-fs");
  if (::unlink(found.marker.c_str()) != 0 && errno != ENOENT) return Err(IoError::from_errno(errno));
  // Released only after the unlink: a run that opened the marker earlier and now gets its lock
  // sees a link count of zero in open_locked_marker and drops it.
  found.lock.reset();
  return Ok{};
}

std::string import_state_message(const FoundImport& found, const std::string& root) {
  const std::string head = plain_path(found.staging) + ": an import into " + plain_path(root);
  switch (found.state) {
    case ImportState::Running: return head + " is running; start the node once it has ended";
    case ImportState::Building:
      return head +
             " was cut off before it moved anything into place; run the same --import again, which removes what it "
             "left and then imports whole";
    case ImportState::Placing:
      return head +
             " was cut off while it moved repositories into place; run the same --import again, which moves the "
             "rest into place";
    case ImportState::Finished: break;
  }
  return head + " has finished";
}

std::optional<std::string> import_cut_off_in(const std::string& repo_root) {
  const std::string root = import_root_path(repo_root);
  std::vector<FoundImport> found = find_imports(root);
  for (FoundImport& f : found) {
    // The first unfinished import decides, and the return comes before the clearing loop, so a
    // refused start removes nothing.
    if (f.state != ImportState::Finished) return import_state_message(f, root);
  }
  // What finished imports left is theirs alone and proven dead: cleared.
  for (FoundImport& f : found) (void)clear_import(f);
  return std::nullopt;
}

}  // namespace orvel
