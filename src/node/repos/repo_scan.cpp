/*
 * Finds the repositories under a root by walking its directories with an explicit stack, and lists
 * them as a JSON reply narrowed by grants. A directory whose name ends in ".git" and which holds a
 * HEAD file is recorded and not entered; other directories wait on the stack. A failure to read
 * the root ends the scan, while one below it is noted and the walk goes on.
 */
#include "node/repos/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/debug_string.h"
#include "common/io_error.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace orvel {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string read_error(const std::string& dir, int code) {
  return "read " + debug_quoted(utf8_lossy(dir)) + ": " + IoError::from_errno(code).text();
}

bool holds_regular_head(int dir_fd, const char* name) {
  std::string head = std::string(name) + "/HEAD";
  struct stat st {};
  // With flags 0 a symbolic link is followed, so a HEAD that links to a regular file counts too.
  return ::fstatat(dir_fd, head.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<RepoScan, std::string> scan_repos(const std::string& root) {
  RepoScan scan;
  // (directory path, its name relative to the root)
  std::vector<std::pair<std::string, std::string>> pending{{root, ""}};
  while (!pending.empty()) {
    auto [dir, prefix] = std::move(pending.back());
    pending.pop_back();
    const bool is_root = prefix.empty();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
      std::string error = read_error(dir, errno);
      if (is_root) return Err(std::move(error));
      scan.skipped.push_back(std::move(error));
      continue;
    }
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (!entry) {
        if (errno != 0) {
          std::string error = read_error(dir, errno);
          if (is_root) return Err(std::move(error));
          scan.skipped.push_back(std::move(error));
        }
        break;
      }
      std::string_view raw = entry->d_name;
      if (raw.empty() || raw.front() == '.') continue;  // ".", "..", ".orvel", hidden names
      bool is_dir;
      if (entry->d_type != DT_UNKNOWN) {
        is_dir = entry->d_type == DT_DIR;
      } else {
        struct stat st {};
        // Not following links matches what d_type reports: a link to a directory is no directory
        // here, so links cannot lead the walk in circles.
        if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          scan.skipped.push_back("stat: " + IoError::from_errno(errno).text());
          continue;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      std::string name = utf8_lossy(raw);
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      std::string path = dir;
      if (path.empty() || path.back() != '/') path.push_back('/');
      // The path keeps the raw bytes, so a directory whose name is not UTF-8 can still be opened;
      // only the reported name is decoded lossily.
      path.append(raw);
      if (name.size() >= 4 && name.ends_with(".git") && holds_regular_head(::dirfd(d.get()), entry->d_name)) {
        scan.repos.push_back(std::move(relative));
      } else {
        pending.emplace_back(std::move(path), std::move(relative));
      }
    }
  }
  std::sort(scan.repos.begin(), scan.repos.end());
  return scan;
}

ApiReply list_repos(const std::string& root, const GrantTable* grants, std::string_view user) {
  Result<RepoScan, std::string> scan = scan_repos(root);
  if (!scan) return api_error(500, scan.error());
  std::vector<std::string> kept;
  for (std::string& name : scan->repos) {
    if (!grants || acl_allows_repo(*grants, user, name, GrantLevel::Read)) kept.push_back(std::move(name));
  }
  std::sort(kept.begin(), kept.end());
  nlohmann::json body = {{"format_version", 1}, {"narrowed", grants != nullptr}, {"repos", kept}};
  // The skipped errors can name directories the user has no grant for, so a narrowed list leaves
  // them out.
  if (!grants && !scan->skipped.empty()) body["skipped"] = scan->skipped;
  return ApiReply{200, json_text(body)};
}

}  // namespace orvel
