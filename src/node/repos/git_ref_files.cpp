#include "node/repos/git_ref_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "node/repos/git_file_read.h"
#include "node/repos/ref_agreement.h"

namespace orvel {
namespace {


// Whether a directory entry is one git lists as a loose ref's name part.
bool loose_name(std::string_view name) { return !name.empty() && name[0] != '.' && !name.ends_with(".lock"); }

// What lies at `name` in the loose ref files.
enum class LooseEntry {
  None,       // nothing, or a directory (git removes an empty one in its way)
  Ref,        // a regular file, or a symbolic link as older gits wrote symbolic refs
  NoRefFile,  // anything else (a FIFO, a socket, a device): git can put no ref there
};

Result<LooseEntry, std::string> loose_entry_at(const std::string& repo_dir, std::string_view name) {
  const std::string path = repo_dir + "/" + std::string(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LooseEntry::None;
    return Err(git_file_error(path, errno));
  }
  if (S_ISDIR(st.st_mode)) return LooseEntry::None;
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? LooseEntry::Ref : LooseEntry::NoRefFile;
}

// What lies below the directory `dir` (a full ref name ending in '/'),
// walked recursively in byte order: the first loose ref, and the first
// entry that is no ref (a ".lock" a killed git left, a dot file, a FIFO, a
// file in a directory git skips). Either keeps git from making `dir` a ref:
// it refuses to remove a directory that is not empty.
struct BelowName {
  std::optional<std::string> first_ref;
  std::optional<std::string> first_other;
};

Status<std::string> walk_below(const std::string& repo_dir, const std::string& dir, bool refs_here, BelowName& found) {
  const std::string path = repo_dir + "/" + dir;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok{};
    return Err(git_file_error(path, errno));
  }
  struct Entry {
    std::string name;  // a directory's with '/' after it
    bool is_dir;
    bool is_ref;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      const int err = errno;
      ::closedir(d);
      return Err(git_file_error(path + e->d_name, err));
    }
    const bool named_as_ref = refs_here && loose_name(name);
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({std::string(name) + "/", true, named_as_ref});
    } else {
      entries.push_back({std::string(name), false, named_as_ref && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))});
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Err(git_file_error(path, err));
  // A directory's name sorts as its refs do ("a/" before "a0"): the first
  // entry that gives a ref gives the first ref.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& entry : entries) {
    if (found.first_ref && found.first_other) break;
    if (entry.is_dir) {
      if (Status<std::string> inner = walk_below(repo_dir, dir + entry.name, entry.is_ref, found); !inner) return inner;
    } else if (entry.is_ref) {
      if (!found.first_ref) found.first_ref = dir + entry.name;
    } else if (!found.first_other) {
      found.first_other = dir + entry.name;
    }
  }
  return Ok{};
}

// packed-refs, read whole into memory (git_file_read.h): a file rewritten
// in place meanwhile is read again or refused, never mapped.
class PackedRefs {
 public:
  static Result<PackedRefs, std::string> open(const std::string& repo_dir) {
    PackedRefs out;
    Result<std::optional<std::string>, std::string> read = read_git_file(repo_dir + "/packed-refs");
    if (!read) return Err(std::move(read.error()));
    if (!*read) return out;
    out.text_ = std::move(**read);
    std::string_view body = out.text_;
    if (body.starts_with("# pack-refs with:")) {
      const size_t lf = body.find('\n');
      const std::string_view header = body.substr(0, lf);
      out.sorted_ = (std::string(header) + " ").find(" sorted ") != std::string::npos;
      body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    }
    out.body_start_ = static_cast<size_t>(body.data() - out.text_.data());
    return out;
  }

  // The first packed ref whose name is `name` (exact) or begins with it
  // (`prefix`), in byte order.
  std::optional<std::string> find(std::string_view name, bool prefix) const {
    const std::string_view body = this->body();
    const char* at = sorted_ ? lower_bound(name) : body.data();
    const char* end = body.data() + body.size();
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

  std::string_view body() const { return std::string_view(text_).substr(body_start_); }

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
    const std::string_view body = this->body();
    const char* lo = body.data();
    const char* hi = body.data() + body.size();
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

  std::string text_;
  size_t body_start_ = 0;  // after the header line
  bool sorted_ = false;
};

// The same question through a listing of every ref, for a repository whose
// refs are no files this reader knows.
Result<std::optional<RefPathConflict>, std::string> conflict_in_listing(const std::string& repo_dir,
                                                                        std::string_view ref) {
  std::optional<std::map<std::string, std::string>> in_git = git_refs(repo_dir);
  if (!in_git) return Err(repo_dir + ": git for-each-ref failed");
  const std::string name(ref);
  if (in_git->count(name)) return std::optional<RefPathConflict>();
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (in_git->count(name.substr(0, slash))) return std::optional<RefPathConflict>({name.substr(0, slash), true});
  }
  const std::string below = name + "/";
  auto it = in_git->lower_bound(below);
  if (it != in_git->end() && it->first.starts_with(below)) return std::optional<RefPathConflict>({it->first, true});
  return std::optional<RefPathConflict>();
}

void note_stat(std::string& state, std::string_view name, const struct stat& st) {
  state.append(name);
  state.push_back('\0');
  const int64_t values[] = {static_cast<int64_t>(st.st_ino),        static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                            static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
  state.append(reinterpret_cast<const char*>(values), sizeof values);
}

std::string not_regular(const std::string& path) {
  return path + " is not a regular file, so git cannot read the refs there";
}

// Notes every entry below the open directory `fd` (named `name` in the
// state, found at `path`), depth first. Takes `fd`.
Status<std::string> note_tree(std::string& state, int fd, const std::string& path, const std::string& name) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return Err(git_file_error(path, err));
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st{};
    const std::string inner_path = path + "/" + e->d_name;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      // Gone since it was listed (a lock git removed, a directory it
      // pruned): its directory's own times, noted above, changed with it.
      if (err == ENOENT) {
        errno = 0;
        continue;
      }
      ::closedir(d);
      return Err(git_file_error(inner_path, err));
    }
    const std::string inner_name = name + "/" + e->d_name;
    note_stat(state, inner_name, st);
    if (S_ISDIR(st.st_mode)) {
      const int inner = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) {
        const int err = errno;
        if (err == ENOENT) {
          errno = 0;
          continue;
        }
        ::closedir(d);
        return Err(git_file_error(inner_path, err));
      }
      if (Status<std::string> deeper = note_tree(state, inner, inner_path, inner_name); !deeper) {
        ::closedir(d);
        return deeper;
      }
    } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // A FIFO or a device where git reads a ref: git's own read of it
      // would wait for ever.
      ::closedir(d);
      return Err(not_regular(inner_path));
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Err(git_file_error(path, err));
  return Ok{};
}

}  // namespace

Result<std::string, std::string> ref_files_state(const std::string& repo_dir) {
  std::string state;
  struct stat st{};
  const std::string packed = repo_dir + "/packed-refs";
  if (::lstat(packed.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Err(not_regular(packed));
    note_stat(state, "packed-refs", st);
  } else if (errno != ENOENT) {
    return Err(git_file_error(packed, errno));
  }
  for (const char* top : {"refs", "reftable"}) {
    const std::string dir = repo_dir + "/" + top;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err(git_file_error(dir, errno));
    }
    note_stat(state, top, st);
    if (!S_ISDIR(st.st_mode)) continue;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err(git_file_error(dir, errno));
    if (Status<std::string> tree = note_tree(state, fd, dir, top); !tree) return Err(std::move(tree.error()));
  }
  return state;
}

Result<std::optional<RefPathConflict>, std::string> git_ref_path_conflict(const std::string& repo_dir,
                                                                          std::string_view ref) {
  using Found = std::optional<RefPathConflict>;
  struct stat st{};
  if (::lstat((repo_dir + "/reftable").c_str(), &st) == 0) return conflict_in_listing(repo_dir, ref);

  // Loose files first: on the path, the name itself, then below it. What is
  // no ref but keeps git from making the name one is kept for the end: a
  // ref in the way is named first.
  std::optional<std::string> on_path;
  std::optional<std::string> other;
  for (size_t slash = ref.find('/'); slash != std::string_view::npos && !on_path; slash = ref.find('/', slash + 1)) {
    Result<LooseEntry, std::string> held = loose_entry_at(repo_dir, ref.substr(0, slash));
    if (!held) return Err(std::move(held.error()));
    if (*held == LooseEntry::Ref) on_path = std::string(ref.substr(0, slash));
    if (*held == LooseEntry::NoRefFile && !other) other = std::string(ref.substr(0, slash));
  }
  Result<LooseEntry, std::string> itself = loose_entry_at(repo_dir, ref);
  if (!itself) return Err(std::move(itself.error()));
  if (*itself == LooseEntry::Ref) return Found();
  if (*itself == LooseEntry::NoRefFile && !other) other = std::string(ref);
  const std::string below = std::string(ref) + "/";
  BelowName loose_below;
  if (Status<std::string> walked = walk_below(repo_dir, below, true, loose_below); !walked) {
    return Err(std::move(walked.error()));
  }

  Result<PackedRefs, std::string> packed = PackedRefs::open(repo_dir);
  if (!packed) return Err(std::move(packed.error()));
  if (packed->find(ref, false)) return Found();
  // The shortest name on the path, loose or packed.
  for (size_t slash = ref.find('/'); slash != std::string_view::npos; slash = ref.find('/', slash + 1)) {
    const std::string_view prefix = ref.substr(0, slash);
    if (on_path && on_path->size() <= prefix.size()) break;
    if (packed->find(prefix, false)) return Found({std::string(prefix), true});
  }
  if (on_path) return Found({*on_path, true});
  std::optional<std::string> packed_below = packed->find(below, true);
  if (loose_below.first_ref && (!packed_below || *loose_below.first_ref < *packed_below)) {
    return Found({*loose_below.first_ref, true});
  }
  if (packed_below) return Found({*packed_below, true});

  // Nothing git holds as a ref: what else lies at or under the name. The
  // name's own "<name>.lock" is not in the way: it is what a git moving
  // that ref holds right now (a landing, a push), gone a moment later.
  if (!other) other = loose_below.first_other;
  if (other) return Found({*other, false});
  return Found();
}

}  // namespace orvel
