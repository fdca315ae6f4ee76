#include "node/repos/git_ref_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "common/unique_fd.h"
#include "node/repos/ref_agreement.h"

namespace orvel {
namespace {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Whether a directory entry is one git lists as a loose ref's name part.
bool loose_name(std::string_view name) { return !name.empty() && name[0] != '.' && !name.ends_with(".lock"); }

// Whether the loose file of `name` exists (a regular file, or a symbolic
// link as older gits wrote symbolic refs).
Result<bool, std::string> loose_ref_at(const std::string& repo_dir, std::string_view name) {
  const std::string path = repo_dir + "/" + std::string(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(errno_text(path, errno));
  }
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// The first loose ref in byte order below the directory `dir` (a full ref
// name ending in '/'), walked recursively; nothing when it holds none.
Result<std::optional<std::string>, std::string> first_loose_below(const std::string& repo_dir, const std::string& dir) {
  const std::string path = repo_dir + "/" + dir;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Err(errno_text(path, errno));
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (!loose_name(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      const int err = errno;
      ::closedir(d);
      return Err(errno_text(path + e->d_name, err));
    }
    if (S_ISDIR(st.st_mode)) {
      entries.emplace_back(std::string(name) + "/", true);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      entries.emplace_back(std::string(name), false);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Err(errno_text(path, err));
  // A directory's name sorts as its refs do ("a/" before "a0"): the first
  // entry that gives a ref gives the first ref.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (!is_dir) return std::optional<std::string>(dir + name);
    Result<std::optional<std::string>, std::string> inner = first_loose_below(repo_dir, dir + name);
    if (!inner || *inner) return inner;
  }
  return std::optional<std::string>();
}

// packed-refs, mapped read-only for as long as this lives.
class PackedRefs {
 public:
  static Result<PackedRefs, std::string> open(const std::string& repo_dir) {
    PackedRefs out;
    const std::string path = repo_dir + "/packed-refs";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return out;
      return Err(errno_text(path, errno));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(errno_text(path, errno));
    if (st.st_size == 0) return out;
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return Err(errno_text(path, errno));
    out.map_ = map;
    out.text_ = std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size));
    std::string_view body = out.text_;
    if (body.starts_with("# pack-refs with:")) {
      const size_t lf = body.find('\n');
      const std::string_view header = body.substr(0, lf);
      out.sorted_ = (std::string(header) + " ").find(" sorted ") != std::string::npos;
      body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    }
    out.body_ = body;
    return out;
  }
  PackedRefs(PackedRefs&& other) noexcept { *this = std::move(other); }
  PackedRefs& operator=(PackedRefs&& other) noexcept {
    std::swap(map_, other.map_);
    std::swap(text_, other.text_);
    std::swap(body_, other.body_);
    std::swap(sorted_, other.sorted_);
    return *this;
  }
  PackedRefs(const PackedRefs&) = delete;
  PackedRefs& operator=(const PackedRefs&) = delete;
  ~PackedRefs() {
    if (map_) ::munmap(map_, text_.size());
  }

  // The first packed ref whose name is `name` (exact) or begins with it
  // (`prefix`), in byte order.
  std::optional<std::string> find(std::string_view name, bool prefix) const {
    const char* at = sorted_ ? lower_bound(name) : body_.data();
    const char* end = body_.data() + body_.size();
    while (at < end) {
      const char* next = end_of_record(at, end);
      const std::string_view ref = record_name(at, next);
      if (prefix ? ref.starts_with(name) : ref == name) return std::string(ref);
      if (sorted_) return std::nullopt;  // the first at or after `name` is not it
      at = next;
    }
    return std::nullopt;
  }

 private:
  PackedRefs() = default;

  // A record is "<id> <name>\n" and the "^<id>\n" lines that follow it.
  const char* start_of_record(const char* lo, const char* p) const {
    while (p > lo && (p[-1] != '\n' || p[0] == '^')) --p;
    return p;
  }
  static const char* end_of_record(const char* p, const char* end) {
    while (++p < end && (p[-1] != '\n' || p[0] == '^')) {
    }
    return p;
  }
  static std::string_view record_name(const char* rec, const char* next) {
    std::string_view line(rec, static_cast<size_t>(next - rec));
    line = line.substr(0, line.find('\n'));
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    return line.substr(space + 1);
  }
  // The first record whose name is at or after `name` (as git finds it).
  const char* lower_bound(std::string_view name) const {
    const char* lo = body_.data();
    const char* hi = body_.data() + body_.size();
    const char* end = hi;
    while (lo < hi) {
      const char* mid = lo + (hi - lo) / 2;
      const char* rec = start_of_record(lo, mid);
      const std::string_view ref = record_name(rec, end_of_record(rec, end));
      if (ref < name) {
        lo = end_of_record(mid, hi);
      } else {
        hi = rec;
      }
    }
    return lo;
  }

  void* map_ = nullptr;
  std::string_view text_;
  std::string_view body_;  // after the header line
  bool sorted_ = false;
};

// The same question through a listing of every ref, for a repository whose
// refs are no files this reader knows.
Result<std::optional<std::string>, std::string> conflict_in_listing(const std::string& repo_dir, std::string_view ref) {
  std::optional<std::map<std::string, std::string>> in_git = git_refs(repo_dir);
  if (!in_git) return Err(std::string("git for-each-ref failed"));
  const std::string name(ref);
  if (in_git->count(name)) return std::optional<std::string>();
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (in_git->count(name.substr(0, slash))) return std::optional<std::string>(name.substr(0, slash));
  }
  const std::string below = name + "/";
  auto it = in_git->lower_bound(below);
  if (it != in_git->end() && it->first.starts_with(below)) return std::optional<std::string>(it->first);
  return std::optional<std::string>();
}

void note_stat(std::string& state, std::string_view name, const struct stat& st) {
  state.append(name);
  state.push_back('\0');
  const int64_t values[] = {static_cast<int64_t>(st.st_ino),        static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                            static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
  state.append(reinterpret_cast<const char*>(values), sizeof values);
}

// Notes every entry below the open directory `fd` (named `name` in the
// state), depth first; false when any of it cannot be read. Takes `fd`.
bool note_tree(std::string& state, int fd, const std::string& name) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ::closedir(d);
      return false;
    }
    const std::string path = name + "/" + e->d_name;
    note_stat(state, path, st);
    if (S_ISDIR(st.st_mode)) {
      const int inner = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0 || !note_tree(state, inner, path)) {
        ::closedir(d);
        return false;
      }
    }
    errno = 0;
  }
  const bool whole = errno == 0;
  ::closedir(d);
  return whole;
}

}  // namespace

std::optional<std::string> ref_files_state(const std::string& repo_dir) {
  std::string state;
  struct stat st{};
  if (::lstat((repo_dir + "/packed-refs").c_str(), &st) == 0) {
    note_stat(state, "packed-refs", st);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  for (const char* top : {"refs", "reftable"}) {
    const std::string dir = repo_dir + "/" + top;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::nullopt;
    }
    note_stat(state, top, st);
    if (!S_ISDIR(st.st_mode)) continue;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !note_tree(state, fd, top)) return std::nullopt;
  }
  return state;
}

Result<std::optional<std::string>, std::string> git_ref_path_conflict(const std::string& repo_dir,
                                                                      std::string_view ref) {
  struct stat st{};
  if (::lstat((repo_dir + "/reftable").c_str(), &st) == 0) return conflict_in_listing(repo_dir, ref);

  // Loose files first: on the path, the name itself, then below it.
  std::optional<std::string> on_path;
  for (size_t slash = ref.find('/'); slash != std::string_view::npos && !on_path; slash = ref.find('/', slash + 1)) {
    Result<bool, std::string> held = loose_ref_at(repo_dir, ref.substr(0, slash));
    if (!held) return Err(std::move(held.error()));
    if (*held) on_path = std::string(ref.substr(0, slash));
  }
  Result<bool, std::string> itself = loose_ref_at(repo_dir, ref);
  if (!itself) return Err(std::move(itself.error()));
  if (*itself) return std::optional<std::string>();
  const std::string below = std::string(ref) + "/";
  Result<std::optional<std::string>, std::string> loose_below = first_loose_below(repo_dir, below);
  if (!loose_below) return loose_below;

  Result<PackedRefs, std::string> packed = PackedRefs::open(repo_dir);
  if (!packed) return Err(std::move(packed.error()));
  if (packed->find(ref, false)) return std::optional<std::string>();
  // The shortest name on the path, loose or packed.
  for (size_t slash = ref.find('/'); slash != std::string_view::npos; slash = ref.find('/', slash + 1)) {
    const std::string_view prefix = ref.substr(0, slash);
    if (on_path && on_path->size() <= prefix.size()) break;
    if (packed->find(prefix, false)) return std::optional<std::string>(std::string(prefix));
  }
  if (on_path) return on_path;
  std::optional<std::string> packed_below = packed->find(below, true);
  if (loose_below->has_value() && (!packed_below || **loose_below < *packed_below)) return loose_below;
  return packed_below;
}

}  // namespace orvel
