/*
 * Turns owner, repository and workspace names into paths under a root directory, and tests such
 * paths for symbolic links. Text from outside is split and its segments checked first, then joined
 * into a WorkspacePlaces without touching the disk. The joining itself checks nothing, so
 * workspace_places relies on its caller for valid pieces. Only the link and existence checks read
 * the file system.
 */
#include "node/workspaces/workspace_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace orvel {

bool valid_path_segment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.') return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<RepoPieces> split_owner_repo(std::string_view repo) {
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A second slash is refused, but the pieces are not checked here: "/app" yields an empty owner.
  if (repo.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return RepoPieces{std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1))};
}

std::optional<std::string> staged_workspace_name(std::string_view file_name) {
  constexpr std::string_view suffix = ".new";
  // The name needs at least one byte between the dot and the suffix: ".a.new" has 6 bytes and
  // passes, "..new" has 5 and does not.
  if (file_name.size() <= 1 + suffix.size() || file_name.front() != '.' || !file_name.ends_with(suffix))
    return std::nullopt;
  std::string_view name = file_name.substr(1, file_name.size() - 1 - suffix.size());
  if (!valid_path_segment(name)) return std::nullopt;
  return std::string(name);
}

std::filesystem::path path_join_owned(const std::filesystem::path& base, std::string piece) {
  return base / std::filesystem::path(std::move(piece));
}

WorkspacePlaces workspace_places(const std::filesystem::path& root, const RepoPieces& repo, std::string_view name) {
  WorkspacePlaces p;
  const std::filesystem::path data = root / ".orvel";
  p.bare = root / repo.owner / (repo.repo + ".git");
  p.template_ = data / "checkouts" / repo.owner / repo.repo;
  p.workspace = data / "workspaces" / repo.owner / repo.repo / std::string(name);
  // A valid name never begins with '.', so this cannot collide with a workspace, and sharing its
  // parent directory lets a plain rename put it in place.
  p.staging = data / "workspaces" / repo.owner / repo.repo / ("." + std::string(name) + ".new");
  p.archive_base = data / "archive" / "workspaces" / repo.owner / repo.repo / std::string(name);
  return p;
}

std::optional<WorkspacePlaces> workspace_places_of(const std::filesystem::path& root, std::string_view workspace) {
  const size_t first = workspace.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = workspace.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view owner = workspace.substr(0, first);
  const std::string_view repo = workspace.substr(first + 1, second - first - 1);
  // The rest after the second slash is kept whole, so "a/b/c/d" gives the name "c/d", which the
  // segment check refuses for its slash.
  const std::string_view name = workspace.substr(second + 1);
  if (!valid_path_segment(owner) || !valid_path_segment(repo) || !valid_path_segment(name)) return std::nullopt;
  return workspace_places(root, RepoPieces{std::string(owner), std::string(repo)}, name);
}

Status<std::string> no_links_below_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return Err("path " + path.string() + " is not under the repository root");
  std::filesystem::path at = root;
  for (const auto& piece : rel) {
    // Appending before the test leaves the root itself unexamined, so a root that is a link is
    // accepted.
    at /= piece;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok{};  // nothing below a missing component exists
      return Err("examine " + at.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) return Err(at.string() + " is a symbolic link; refusing to follow it out of the root");
  }
  return Ok{};
}

bool exists_following_links(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a dangling link gives false.
  return std::filesystem::exists(path, ec);
}

}  // namespace orvel
