#include "node/portable/export_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

namespace {

struct StagingDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenDir = std::unique_ptr<DIR, StagingDirCloser>;

// Whether `file` is ".{name}.export-" followed by one or more digits.
bool staging_name_of(std::string_view file, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".export-";
  if (file.size() <= prefix.size() || !file.starts_with(prefix)) return false;
  for (char c : file.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_real_directory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string export_staging_path(const std::string& parent, const std::string& name, long pid) {
  std::string out = parent;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out + "." + name + ".export-" + std::to_string(pid);
}

Result<UniqueFd, IoError> lock_staging_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Err(IoError::from_errno(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Err(IoError::from_errno(errno));
  // Another run may have taken the directory for a stale one before the lock.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::from_errno(errno));
  if (st.st_nlink == 0) return Err(IoError::from_errno(ENOENT));
  return fd;
}

CutExports clear_cut_exports(const std::string& parent, const std::string& name, const std::string& own) {
  CutExports out;
  std::vector<std::pair<std::string, UniqueFd>> stale;
  OpenDir dir(::opendir(parent.c_str()));
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!staging_name_of(entry->d_name, name)) continue;
    std::string path = parent;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += entry->d_name;
    if (path == own || !is_real_directory(path)) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) out.running = true;
      continue;
    }
    // Held until it is removed, so no run that starts meanwhile takes it for its own.
    stale.emplace_back(std::move(path), std::move(fd));
  }
  if (out.running) return out;
  for (const auto& [path, lock] : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) ++out.cleared;
  }
  return out;
}

bool is_empty_directory(const std::string& path) {
  if (!is_real_directory(path)) return false;
  OpenDir dir(::opendir(path.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
  }
  return true;
}

}  // namespace orvel
