/*
 * Walks a path part by part over a queue of parts still to visit, moving each one to the existing
 * parts or the missing ones. A link puts its target's parts back at the head of the queue, so they
 * go through the same checks as typed ones. Once a part is missing, the rest is handled as text
 * until ".." has removed every missing part.
 */
#include "node/startup/resolved_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "common/io_error.h"

namespace orvel {

namespace {

// As the kernel's own bound on the links one lookup follows (ELOOP).
constexpr int kMaxLinks = 40;

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". Pieces are collected first so that a
// front insert keeps their order.
void split_into(std::string_view path, std::deque<std::string>& parts, bool at_front) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) pieces.emplace_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (at_front) parts.insert(parts.begin(), pieces.begin(), pieces.end());
  else parts.insert(parts.end(), pieces.begin(), pieces.end());
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

bool kernel_files(const std::vector<std::string>& parts) {
  return !parts.empty() && (parts[0] == "proc" || parts[0] == "sys");
}

}  // namespace

Result<ResolvedPath, std::string> resolve_path(const std::string& path) {
  if (path.empty()) return Err(std::string("an empty path"));
  std::deque<std::string> pending;
  if (path.front() != '/') {
    // getcwd gives the working directory as the kernel reached it: no link in it.
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return Err("the working directory: " + IoError::from_errno(errno).text());
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    split_into(cwd, pending, false);
  }
  split_into(path, pending, false);

  // The path so far is `done` followed by `missing`.
  std::vector<std::string> done;     // existing parts, none a link
  std::vector<std::string> missing;  // the parts below them that do not exist yet
  ResolvedPath out;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Taking back the last missing part returns the walk to the disk: in "nope/../f", "f" is
      // looked up again. At the root ".." stays at the root.
      if (!missing.empty()) missing.pop_back();
      else if (!done.empty()) done.pop_back();
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(std::move(part));
      continue;
    }
    const std::string at = joined(done, done.size()) + (done.empty() ? "" : "/") + part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        missing.push_back(std::move(part));
        continue;
      }
      if (errno == EACCES)
        return Err("this user cannot look in " + joined(done, done.size()) + ": permission denied");
      return Err(at + ": " + IoError::from_errno(errno).text());
    }
    if (S_ISLNK(st.st_mode)) {
      // A link of /proc names what a process holds open, whatever its text says.
      if (kernel_files(done)) out.through_kernel = true;
      if (++links > kMaxLinks) return Err(std::string("too many symbolic links"));
      // One byte more than the reported size, because readlink does not say when it cuts a target
      // short: a completely filled buffer counts as cut and is doubled. A link that reports size 0
      // starts with 256 bytes.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = 0;
      while ((n = ::readlink(at.c_str(), target.data(), target.size())) == static_cast<ssize_t>(target.size()))
        target.resize(target.size() * 2);
      if (n < 0) return Err(at + ": " + IoError::from_errno(errno).text());
      target.resize(static_cast<size_t>(n));
      // The link itself was never added to `done`, so a relative target continues from the
      // directory that holds it.
      if (target.starts_with("/")) done.clear();
      // With /a/l a link to /b/c, "/a/l/../f" becomes b, c, "..", f and ends at /b/f.
      split_into(target, pending, true);
      continue;
    }
    done.push_back(std::move(part));
    if (!S_ISDIR(st.st_mode) && !pending.empty())
      return Err("a part of its path, " + at + ", is a file, not a directory");
  }
  // Taken before the missing parts are appended to `done`.
  out.existing = joined(done, done.size());
  done.insert(done.end(), missing.begin(), missing.end());
  out.path = joined(done, done.size());
  if (kernel_files(done)) out.through_kernel = true;
  out.exists = missing.empty();
  return out;
}

// The character after `dir` must be a slash, so /srv/repo2 is not within /srv/repo.
bool path_within(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.starts_with("/");
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace orvel
