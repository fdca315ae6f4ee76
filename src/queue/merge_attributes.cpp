#include "queue/merge_attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/io_error.h"
#include "common/tree_at.h"
#include "common/unique_fd.h"
#include "queue/queue_git.h"

namespace orvel {
namespace {

constexpr std::string_view kBlank = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kAttributesName = ".gitattributes";

// The end (one past the closing quote) of a C-quoted pattern starting at
// `pos`, as git unquotes it; npos when git would not take it as quoted (it
// then reads the pattern up to the next blank).
size_t quoted_end(std::string_view line, size_t pos) {
  if (line[pos] != '"') return std::string_view::npos;
  for (size_t i = pos + 1; i < line.size();) {
    const char c = line[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= line.size()) return std::string_view::npos;
    const char e = line[i + 1];
    if (std::string_view("abfnrtv\\\"").find(e) != std::string_view::npos) {
      i += 2;
    } else if (e >= '0' && e <= '3' && i + 3 < line.size() && line[i + 2] >= '0' && line[i + 2] <= '7' &&
               line[i + 3] >= '0' && line[i + 3] <= '7') {
      i += 4;
    } else {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// One attribute of a line, naming only what git has built in.
std::string_view builtin_token(std::string_view token) {
  if (token.empty() || token[0] == '-' || token[0] == '!') return token;
  const size_t eq = token.find('=');
  if (eq == std::string_view::npos) return token;
  const std::string_view name = token.substr(0, eq);
  const std::string_view value = token.substr(eq + 1);
  if (name == "merge") {
    if (value == "union") return token;
    if (value == "binary") return "-merge";
    return "merge";
  }
  if (name == "filter") return "-filter";
  return token;
}

// A line as git reads it (see the header), rewritten.
void rewrite_line(std::string_view body, std::string& out) {
  size_t pos = body.find_first_not_of(kBlank);
  if (pos == std::string_view::npos || body[pos] == '#') {
    out.append(body);
    return;
  }
  size_t end = quoted_end(body, pos);
  if (end == std::string_view::npos) end = std::min(body.find_first_of(kBlank, pos), body.size());
  out.append(body.substr(0, end));
  for (size_t i = end; i < body.size();) {
    size_t start = body.find_first_not_of(kBlank, i);
    if (start == std::string_view::npos) start = body.size();
    out.append(body.substr(i, start - i));
    if (start == body.size()) break;
    const size_t stop = std::min(body.find_first_of(kBlank, start), body.size());
    out.append(builtin_token(body.substr(start, stop - start)));
    i = stop;
  }
}

// Whether a checkout would write this path of a tree: no empty, ".", ".."
// or ".git" component (in any case).
bool checkout_writes(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.size() == 4) {
      std::string lower(part);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == ".git") return false;
    }
    start = slash + 1;
  }
  return true;
}

// Errors of writing a path that say the path is not one this file system
// holds, as a checkout would find too: the file is skipped.
bool path_refused(int error) {
  return error == ENAMETOOLONG || error == ENOTDIR || error == ELOOP || error == EISDIR || error == EEXIST ||
         error == EINVAL || error == EILSEQ;
}

// Opens `path` below the directory `root` for writing, making its
// directories, one component at a time and following no link; an errno.
Result<UniqueFd, int> create_below(int root, std::string_view path) {
  UniqueFd held;
  int here = root;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string part(path.substr(start, slash - start));
    if (::mkdirat(here, part.c_str(), 0755) != 0 && errno != EEXIST) return Err(errno);
    UniqueFd next(::openat(here, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Err(errno);
    held = std::move(next);
    here = held.get();
  }
  const std::string name(path.substr(start));
  UniqueFd file(::openat(here, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return Err(errno);
  return file;
}

Status<int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok{};
}

struct AttributesFile {
  std::string oid;
  uint64_t size = 0;
  std::string path;
};

// Reads `ls-tree -r -z -l` records and keeps the .gitattributes blobs.
class AttributesLister {
 public:
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      const size_t nul = piece.find('\0');
      const std::string_view part = piece.substr(0, nul);
      if (!skipping_) {
        // No path of a checkout is this long: such a record is not kept.
        if (record_.size() + part.size() > kRecordMax) skipping_ = true;
        else record_.append(part);
      }
      if (nul == std::string_view::npos) return;
      if (!skipping_) take(record_);
      record_.clear();
      skipping_ = false;
      piece.remove_prefix(nul + 1);
    }
  }
  std::vector<AttributesFile> files;

 private:
  static constexpr size_t kRecordMax = 8192;

  // "<mode> blob <oid> <size>\t<path>"
  void take(std::string_view record) {
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view path = record.substr(tab + 1);
    const size_t slash = path.rfind('/');
    if (path.substr(slash == std::string_view::npos ? 0 : slash + 1) != kAttributesName) return;
    const std::string_view meta = record.substr(0, tab);
    const size_t type = meta.find(' ');
    if (type == std::string_view::npos || meta.substr(type + 1, 5) != "blob ") return;
    // A symbolic link is checked out as one, and git reads no attributes
    // through it in a merge: only regular files are written.
    const std::string_view mode = meta.substr(0, type);
    if (mode != "100644" && mode != "100755") return;
    const size_t oid_start = type + 6;
    const size_t oid_end = meta.find(' ', oid_start);
    if (oid_end == std::string_view::npos) return;
    uint64_t size = 0;
    for (char c : meta.substr(meta.find_first_not_of(' ', oid_end))) {
      if (c < '0' || c > '9') return;
      size = size > UINT64_MAX / 10 - 9 ? UINT64_MAX : size * 10 + static_cast<uint64_t>(c - '0');
    }
    if (size >= kAttributeFileMax || !checkout_writes(path)) return;
    files.push_back(AttributesFile{std::string(meta.substr(oid_start, oid_end - oid_start)), size, std::string(path)});
  }

  std::string record_;
  bool skipping_ = false;
};

// Takes the blobs of a batch as `git show` writes them one after the other,
// cut by their sizes, and writes each, rewritten, at its path.
class AttributesWriter {
 public:
  AttributesWriter(int root, const std::vector<AttributesFile>& files, size_t first, size_t last)
      : root_(root), files_(files), next_(first), last_(last) {}

  bool feed(std::string_view piece) {
    while (error_ == 0) {
      if (!open_ && !begin_next()) return error_ == 0;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, piece.size()));
      std::string out;
      rewriter_.feed(piece.substr(0, take), out);
      piece.remove_prefix(take);
      left_ -= take;
      if (left_ == 0) {
        rewriter_.finish(out);
        put(out);
        end_file();
      } else {
        put(out);
      }
      if (piece.empty()) break;
    }
    return error_ == 0;
  }

  // After the last piece: files of size 0 are written too.
  void finish() {
    while (error_ == 0 && (open_ || begin_next()) && left_ == 0) end_file();
  }

  int error() const { return error_; }
  bool complete() const { return error_ == 0 && !open_ && next_ == last_; }

 private:
  bool begin_next() {
    if (next_ == last_) return false;
    const AttributesFile& f = files_[next_++];
    Result<UniqueFd, int> fd = create_below(root_, f.path);
    if (fd) file_ = std::move(*fd);
    else if (!path_refused(fd.error())) error_ = fd.error();
    else file_.reset();
    left_ = f.size;
    rewriter_ = BuiltinDriverAttributes{};
    open_ = error_ == 0;
    return open_;
  }
  void put(const std::string& out) {
    if (file_ && !out.empty())
      if (Status<int> s = write_all(file_.get(), out); !s) error_ = s.error();
  }
  void end_file() {
    if (file_ && ::close(file_.release()) != 0 && error_ == 0) error_ = errno;
    open_ = false;
  }

  int root_;
  const std::vector<AttributesFile>& files_;
  size_t next_;
  size_t last_;
  UniqueFd file_;  // absent for a file whose path is skipped
  uint64_t left_ = 0;
  bool open_ = false;
  int error_ = 0;
  BuiltinDriverAttributes rewriter_;
};

// Blobs per `git show`: the arguments stay far below the system's limit.
constexpr size_t kShowBatch = 256;

}  // namespace

void BuiltinDriverAttributes::emit_line(std::string& out) {
  std::string_view visible = line_;
  // git drops a "\r" that ends the line, then a byte order mark that opens
  // the file, then reads up to the first NUL.
  if (!cut_ && visible.ends_with('\r')) visible.remove_suffix(1);
  if (first_line_ && visible.starts_with(kByteOrderMark)) visible.remove_prefix(kByteOrderMark.size());
  // A line git ignores is written as an empty one.
  if (!overlong_ && visible.size() < kAttributeLineMax) rewrite_line(visible, out);
  line_.clear();
  cut_ = false;
  overlong_ = false;
  first_line_ = false;
}

void BuiltinDriverAttributes::feed(std::string_view piece, std::string& out) {
  // Enough bytes to tell a line git reads from one it ignores: the longest
  // it reads, a byte order mark and a "\r".
  constexpr size_t kKept = kAttributeLineMax + kByteOrderMark.size() + 1;
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    if (!cut_ && !overlong_) {
      const size_t nul = part.find('\0');
      if (nul != std::string_view::npos) {
        part = part.substr(0, nul);
        cut_ = true;
      }
      if (line_.size() + part.size() > kKept) {
        overlong_ = true;
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    emit_line(out);
    out.push_back('\n');
    piece.remove_prefix(nl + 1);
  }
}

void BuiltinDriverAttributes::finish(std::string& out) {
  if (cut_ || overlong_ || !line_.empty()) emit_line(out);
}

std::string builtin_driver_attributes(std::string_view text) {
  BuiltinDriverAttributes rewriter;
  std::string out;
  rewriter.feed(text, out);
  rewriter.finish(out);
  return out;
}

Status<std::string> write_state_attributes(const std::string& worktree, const std::string& state) {
  AttributesLister lister;
  Result<Ok, std::string> listed = stream_queue_git(
      worktree, {"ls-tree", "-r", "-z", "-l", "--full-tree", "--end-of-options", state}, [&lister](std::string_view piece) {
        lister.feed(piece);
        return true;
      });
  if (!listed) return Err("list the attributes of " + state + ": " + listed.error());
  if (lister.files.empty()) return Ok{};

  Result<UniqueFd, IoError> root = open_directory_at(AT_FDCWD, worktree);
  if (!root) return Err("open " + worktree + ": " + root.error().text());
  const std::vector<AttributesFile>& files = lister.files;
  for (size_t first = 0; first < files.size(); first += kShowBatch) {
    const size_t last = std::min(files.size(), first + kShowBatch);
    std::vector<std::string> args{"show"};
    for (size_t k = first; k < last; ++k) args.push_back(files[k].oid);
    AttributesWriter writer(root->get(), files, first, last);
    Result<Ok, std::string> shown =
        stream_queue_git(worktree, args, [&writer](std::string_view piece) { return writer.feed(piece); });
    if (writer.error() != 0) return Err("write the attributes of " + state + ": " + IoError::from_errno(writer.error()).text());
    if (!shown) return Err("read the attributes of " + state + ": " + shown.error());
    writer.finish();
    if (writer.error() != 0) return Err("write the attributes of " + state + ": " + IoError::from_errno(writer.error()).text());
    if (!writer.complete()) return Err("read the attributes of " + state + ": git show answered short");
  }
  return Ok{};
}

void clear_worktree_files(const std::string& worktree) {
  Result<UniqueFd, IoError> root = open_directory_at(AT_FDCWD, worktree);
  if (!root) return;
  std::vector<std::string> names;
  if (DIR* stream = ::fdopendir(::fcntl(root->get(), F_DUPFD_CLOEXEC, 3))) {
    while (dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != ".." && name != ".git") names.emplace_back(name);
    }
    ::closedir(stream);
  }
  for (const std::string& name : names) (void)remove_tree_at(root->get(), name);
}

}  // namespace orvel
