#include "common/tree_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvel {
namespace {

constexpr int kEnterFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

IoError moved_error() {
  return IoError::custom(IoError::Kind::Other, "the directory tree moved while it was walked");
}

// The names of a directory's entries, "." and ".." left out.
Result<std::vector<std::string>, IoError> names_in(int dir) {
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return Err(IoError::from_errno(errno));
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    int saved = errno;
    ::close(listing);
    return Err(IoError::from_errno(saved));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int saved = errno;
  ::closedir(stream);
  if (saved != 0) return Err(IoError::from_errno(saved));
  return names;
}

// One directory of the walk: what is left to visit in it, and how it was
// reached.
struct Level {
  std::string name;  // its name in the directory above
  struct stat st {};
  std::vector<std::string> names;
  size_t next = 0;
};

// Enters `name` of `dir`, which lstat gave as `st`: the new descriptor and its
// entries. With `open_own`, a directory of this user that it may not read,
// enter or change is first given back those rights.
Result<UniqueFd, IoError> enter(int dir, const std::string& name, const struct stat& st, Level& level,
                                bool open_own) {
  UniqueFd fd(::openat(dir, name.c_str(), kEnterFlags));
  if (!fd && errno == EACCES && open_own) {
    // By name, without following a link; a link never reaches here (lstat
    // said directory) unless swapped in, and then the open below refuses it.
    UniqueFd path(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat was {};
    if (path && ::fstat(path.get(), &was) == 0 && same_file(was, st)) {
      const std::string proc = "/proc/self/fd/" + std::to_string(path.get());
      (void)::chmod(proc.c_str(), S_IRWXU);
    }
    fd = UniqueFd(::openat(dir, name.c_str(), kEnterFlags));
  }
  if (!fd) return Err(IoError::from_errno(errno));
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Err(IoError::from_errno(errno));
  if (!same_file(now, st)) return Err(moved_error());
  // Refused unless this user owns it: then the modes decide, as for the owner.
  if (open_own && (now.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd.get(), S_IRWXU);
  Result<std::vector<std::string>, IoError> names = names_in(fd.get());
  if (!names) return Err(std::move(names.error()));
  level.name = name;
  level.st = st;
  level.names = std::move(*names);
  level.next = 0;
  return fd;
}

}  // namespace

Result<UniqueFd, IoError> open_directory_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), kEnterFlags));
  if (!fd) return Err(IoError::from_errno(errno));
  return fd;
}

namespace {

Status<IoError> walk(int dir, const std::string& name, const TreeVisitor& visit, bool open_own) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (int rc = visit(dir, name.c_str(), st); rc != 0) return Err(IoError::from_errno(rc));
    return Ok{};
  }
  std::vector<Level> stack(1);
  Result<UniqueFd, IoError> root = enter(dir, name, st, stack.back(), open_own);
  if (!root) return Err(std::move(root.error()));
  UniqueFd here = std::move(*root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.names.size()) {
      const std::string child = top.names[top.next++];
      struct stat cst {};
      if (::fstatat(here.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        return Err(IoError::from_errno(errno));
      }
      if (!S_ISDIR(cst.st_mode)) {
        if (int rc = visit(here.get(), child.c_str(), cst); rc != 0) return Err(IoError::from_errno(rc));
        continue;
      }
      Level below;
      Result<UniqueFd, IoError> entered = enter(here.get(), child, cst, below, open_own);
      if (!entered) return Err(std::move(entered.error()));
      here = std::move(*entered);
      stack.push_back(std::move(below));
      continue;
    }
    // Every entry of this directory is done: the directory itself, from the
    // one above it.
    Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) {
      here.reset();
      if (int rc = visit(dir, done.name.c_str(), done.st); rc != 0) return Err(IoError::from_errno(rc));
      return Ok{};
    }
    UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return Err(IoError::from_errno(errno));
    struct stat now {};
    if (::fstat(up.get(), &now) != 0) return Err(IoError::from_errno(errno));
    if (!same_file(now, stack.back().st)) return Err(moved_error());
    here = std::move(up);
    if (int rc = visit(here.get(), done.name.c_str(), done.st); rc != 0) return Err(IoError::from_errno(rc));
  }
  return Ok{};
}

Status<IoError> remove(int dir, const std::string& name, bool open_own) {
  int first_error = 0;
  Status<IoError> walked = walk(dir, name, [&first_error](int at, const char* entry, const struct stat& st) {
    if (::unlinkat(at, entry, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && first_error == 0)
      first_error = errno;
    return 0;
  }, open_own);
  if (!walked) {
    if (walked.error().os_code == ENOENT) return Ok{};
    return walked;
  }
  if (first_error != 0) return Err(IoError::from_errno(first_error));
  return Ok{};
}

}  // namespace

Status<IoError> walk_tree_at(int dir, const std::string& name, const TreeVisitor& visit) {
  return walk(dir, name, visit, false);
}

Status<IoError> remove_tree_at(int dir, const std::string& name) { return remove(dir, name, false); }

Status<IoError> remove_own_tree_at(int dir, const std::string& name) { return remove(dir, name, true); }

}  // namespace orvel
