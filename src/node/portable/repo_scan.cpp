/*
 * Walks the tree below a root with an explicit stack and returns the relative names of the bare
 * repositories in it, sorted. The first directory that cannot be read ends the scan with an error,
 * so a partial list is never returned.
 */
#include "node/portable/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/io_error.h"
#include "common/utf8.h"
#include "node/portable/export_files.h"

namespace orvel {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<std::vector<std::string>, std::string> scan_repos(const std::string& root) {
  std::vector<std::string> repos;
  // (directory path, its name relative to the root)
  std::vector<std::pair<std::string, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return Err("read " + quoted_path(dir) + ": " + IoError::from_errno(errno).text());
    while (true) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (!entry) {
        if (errno != 0) return Err("read " + quoted_path(dir) + ": " + IoError::from_errno(errno).text());
        break;
      }
      std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      bool is_dir;
      // Some file systems do not report a type, so those entries are looked up. Symlinks count as
      // non-directories either way, which keeps the walk free of loops.
      if (entry->d_type != DT_UNKNOWN) {
        is_dir = entry->d_type == DT_DIR;
      } else {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Err("stat: " + IoError::from_errno(errno).text());
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string name = utf8_lossy(raw);
      if (name == ".orvel") continue;
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      // Built from the raw bytes so that a name that is not valid UTF-8 can still be opened; only
      // the reported name is converted.
      std::string path = join_path(dir, raw);
      // A repository is not searched further: "team/app.git" with a HEAD file is listed, while
      // without one it is walked like a plain directory.
      if (name.size() >= 4 && name.ends_with(".git") && is_regular_file(path + "/HEAD")) {
        repos.push_back(std::move(relative));
      } else {
        pending.emplace_back(std::move(path), std::move(relative));
      }
    }
  }
  std::sort(repos.begin(), repos.end());
  return repos;
}

}  // namespace orvel
