/*
 * Walks, opens, copies, hashes and syncs the files of an export, and builds the path texts its
 * messages use. Both copy functions share copy_into_new_file, which hashes the bytes as it writes
 * them, so a copy's result can be compared with hash_file's. open_export_file yields a checked
 * descriptor, from which copy_fd_to_new_file can then read without going back to the name. Syncing
 * a new file does not cover its directory entry; sync_directory and sync_tree do that.
 */
#include "node/portable/export_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/debug_string.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace orvel {

namespace {

// Files are read one MiB at a time, so the buffer stays the same size however large the file is.
constexpr size_t kCopyChunk = size_t{1} << 20;

// What an entry that is not a regular file is, for messages.
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  // Needed for a component on the way that is a plain file where a directory has to be.
  if (S_ISREG(mode)) return "a file";
  return "of an unknown kind";
}

std::string not_regular(const std::string& shown, const char* kind) {
  return plain_path(shown) + " is " + kind +
         ", not a regular file: an export holds only plain files and directories; export the node again";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string plain_path(std::string_view path) { return utf8_lossy(path); }

std::string quoted_path(std::string_view path) { return debug_quoted(utf8_lossy(path)); }

// Splits at the last slash: "/srv/out" gives "/srv", "/out" gives "/", and "/srv/out/" gives
// "/srv/out" because a trailing slash is not trimmed.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string copy_failure(const std::string& from, const std::string& to, const IoError& e) {
  return "copy " + plain_path(from) + " to " + plain_path(to) + ": " + e.text();
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Any stat failure counts as no, not just a missing file.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_secret_file_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  // The length is that of the converted text. A bare ".key" has exactly four bytes and is
  // therefore a secret name.
  if (text.size() < 4) return false;
  std::string_view t = text;
  return t == "auth" || t.ends_with(".key") || t.ends_with(".pem");
}

Result<std::vector<std::string>, std::string> list_export_files(const std::string& dir) {
  std::vector<std::string> files;
  // Directories still to be read wait on this stack instead of in recursive calls, so a deep tree
  // holds one directory open at a time.
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    DirHandle d(::opendir(current.c_str()));
    if (!d) return Err("read " + quoted_path(current) + ": " + IoError::from_errno(errno).text());
    while (true) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (!entry) {
        if (errno != 0) return Err("read " + quoted_path(current) + ": " + IoError::from_errno(errno).text());
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
      // Some file systems do not report the entry type; for those the kind comes from fstatat,
      // which also leaves links unfollowed.
      if (entry->d_type != DT_UNKNOWN) {
        is_dir = entry->d_type == DT_DIR;
      } else {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Err("stat: " + IoError::from_errno(errno).text());
        is_dir = S_ISDIR(st.st_mode);
      }
      std::string full = join_path(current, name);
      if (is_dir) pending.push_back(std::move(full));
      else files.push_back(std::move(full));
    }
  }
  return files;
}

namespace {

// Copies what `from_fd` reads into a new file `to` (made with `mode`, never
// over an existing one), hashing it on the way, then syncs it. With `exact`,
// exactly that many bytes are copied and an earlier end is an error; either
// way, more than `max_bytes` is. On any error the new file is removed.
Result<CopiedBytes, IoError> copy_into_new_file(FileSystem& fs, int from_fd, const std::string& to, mode_t mode,
                                                std::optional<uint64_t> exact, uint64_t max_bytes) {
  // O_EXCL makes this fail when `to` exists. That return comes before `fail` can run, so a file
  // that was already there is never unlinked.
  Result<FileHandle, IoError> dst = fs.open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (!dst) return Err(std::move(dst.error()));
  // Closes the new file before unlinking it, and ignores the unlink's result so that the caller
  // sees the first error.
  auto fail = [&](IoError e) -> Result<CopiedBytes, IoError> {
    dst->reset();
    (void)fs.unlink(to);
    return Err(std::move(e));
  };
  Blake3 hasher;
  CopiedBytes out;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  while (!exact || out.bytes < *exact) {
    size_t want = kCopyChunk;
    // The last read is cut to what is left: with exact at 1.5 MiB the reads ask for 1 MiB and then
    // at most half a MiB. An exact of 0 skips the loop and leaves an empty file.
    if (exact && *exact - out.bytes < want) want = static_cast<size_t>(*exact - out.bytes);
    Result<size_t, IoError> n = read_some(fs, from_fd, buf.get(), want);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) {
      if (exact) return fail(IoError::custom(IoError::Kind::UnexpectedEof, "the file ended before the bytes checked"));
      break;
    }
    // out.bytes never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 4096 and
    // 4000 bytes copied, a read of 96 passes and one of 97 fails before it is hashed or written.
    if (*n > max_bytes - out.bytes)
      return fail(IoError::custom(IoError::Kind::InvalidData,
                                  "the file grew past " + std::to_string(max_bytes) + " bytes while it was read"));
    std::string_view chunk(buf.get(), *n);
    hasher.update(chunk);
    if (Status<IoError> s = write_all(fs, dst->fd(), chunk); !s) return fail(std::move(s.error()));
    out.bytes += *n;
  }
  // A copy counts as done only when both fsync and close succeed, since either can report a write
  // that failed late.
  if (Status<IoError> s = fs.fsync(dst->fd()); !s) return fail(std::move(s.error()));
  if (Status<IoError> s = dst->close(); !s) return fail(std::move(s.error()));
  hasher.finalize(out.digest.data());
  return out;
}

}  // namespace

Result<CopiedBytes, IoError> copy_new_file(FileSystem& fs, const std::string& from, const std::string& to,
                                           std::optional<uint64_t> limit) {
  Result<FileHandle, IoError> src = fs.open_file(from, O_RDONLY, 0);
  if (!src) return Err(std::move(src.error()));
  // The limit is passed as the exact length, and the largest uint64_t as the bound, so the growth
  // check cannot trigger here.
  return copy_into_new_file(fs, src->fd(), to, 0666, limit, std::numeric_limits<uint64_t>::max());
}

Result<CopiedBytes, IoError> hash_file(FileSystem& fs, const std::string& path) {
  Result<FileHandle, IoError> f = fs.open_file(path, O_RDONLY, 0);
  if (!f) return Err(std::move(f.error()));
  Blake3 hasher;
  CopiedBytes out;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  while (true) {
    Result<size_t, IoError> n = read_some(fs, f->fd(), buf.get(), kCopyChunk);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(buf.get(), *n);
    out.bytes += *n;
  }
  hasher.finalize(out.digest.data());
  return out;
}

Status<IoError> sync_directory(FileSystem& fs, const std::string& dir) {
  Result<FileHandle, IoError> d = fs.open_file(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!d) return Err(std::move(d.error()));
  if (Status<IoError> s = fs.fsync(d->fd()); !s) return s;
  return d->close();
}

// Syncs files during the walk and directories afterwards, so a directory's entries are flushed
// once the files in it are. The first failure ends the work.
Status<IoError> sync_tree(FileSystem& fs, const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> dirs{dir};
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    // Opening a link would sync its target, which may lie outside the tree.
    if (entry.is_symlink(ec)) continue;
    if (entry.is_directory(ec)) {
      dirs.push_back(entry.path().string());
      continue;
    }
    Result<FileHandle, IoError> f = fs.open_file(entry.path().string(), O_RDONLY, 0);
    if (!f) return Err(std::move(f.error()));
    if (Status<IoError> s = fs.fsync(f->fd()); !s) return s;
    if (Status<IoError> s = f->close(); !s) return s;
  }
  // A failed iterator ends the loop just as the end of the tree does, so the error is checked
  // before any directory is synced.
  if (ec) return Err(IoError::from_errno(ec.value()));
  // The walk lists a parent before its children; going backwards syncs d/a/b, then d/a, then d.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    if (Status<IoError> s = sync_directory(fs, *it); !s) return s;
  return Ok{};
}

// Each component is opened relative to the descriptor of the one before, so renaming a directory
// already passed does not redirect the rest of the walk. The checks on kind and size use the
// opened file itself.
Result<ExportFile, ExportFileFault> open_export_file(FileSystem& fs, const std::string& export_dir,
                                                     const std::string& shown_dir, std::string_view relative,
                                                     uint64_t max_bytes) {
  auto io_fault = [&](const std::string& shown, int error) -> Result<ExportFile, ExportFileFault> {
    if (error == ENOENT) return Err(ExportFileFault{true, nullptr, IoError::from_errno(error).text()});
    return Err(ExportFileFault{false, nullptr, "open " + plain_path(shown) + ": " + IoError::from_errno(error).text()});
  };
  UniqueFd dir(::open(export_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return io_fault(shown_dir, errno);
  std::string shown = shown_dir;
  size_t pos = 0;
  while (true) {
    // For "refs/a" the first turn finds the slash at 4, opens "refs" as a directory and moves pos
    // to 5; the second finds no slash and opens "a" as the file.
    const size_t slash = relative.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string piece(relative.substr(pos, last ? std::string_view::npos : slash - pos));
    shown = join_path(shown, piece);
    // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal
    // from becoming the process's controlling one.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), piece.c_str(), flags));
    if (!next) {
      // Saved first because the fstatat below may overwrite errno.
      const int error = errno;
      struct stat st;
      // The open's error alone would not say what stands at the name: a link, for one, is refused
      // because of O_NOFOLLOW. Looking at the entry lets the message name its kind; if the kind is
      // the expected one, the open's own error is reported.
      if (error != ENOENT && ::fstatat(dir.get(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (last && !S_ISREG(st.st_mode))
          return Err(ExportFileFault{false, kind_of(st.st_mode), not_regular(shown, kind_of(st.st_mode))});
        if (!last && !S_ISDIR(st.st_mode))
          return Err(ExportFileFault{false, kind_of(st.st_mode),
                                     plain_path(shown) + " is " + kind_of(st.st_mode) +
                                         ", not a directory: an export holds only plain files and directories; "
                                         "export the node again"});
      }
      return io_fault(shown, error);
    }
    if (last) {
      struct stat st;
      if (::fstat(next.get(), &st) != 0) return io_fault(shown, errno);
      // A successful open is not enough, as a directory or a FIFO can also be opened for reading.
      if (!S_ISREG(st.st_mode))
        return Err(ExportFileFault{false, kind_of(st.st_mode), not_regular(shown, kind_of(st.st_mode))});
      const uint64_t size = static_cast<uint64_t>(st.st_size);
      // This is the size at the time of opening. A file that grows later is caught by the bound
      // that copy_fd_to_new_file applies while it reads.
      if (size > max_bytes)
        return Err(ExportFileFault{false, nullptr, plain_path(shown) + " is " + std::to_string(size) + " bytes, more than the " +
                                              std::to_string(max_bytes) +
                                              " bytes an export allows for it; export the node again"});
      // Non-blocking mode was wanted for the open alone, so it is cleared before the descriptor is
      // handed out.
      const int fl = ::fcntl(next.get(), F_GETFL);
      if (fl >= 0) (void)::fcntl(next.get(), F_SETFL, fl & ~O_NONBLOCK);
      // release gives up the UniqueFd's ownership, leaving the FileHandle as the one owner that
      // closes the descriptor.
      return ExportFile{FileHandle(fs, next.release()), size};
    }
    dir = std::move(next);
    pos = slash + 1;
  }
}

Result<CopiedBytes, IoError> copy_fd_to_new_file(FileSystem& fs, int from_fd, const std::string& to, mode_t mode,
                                                 uint64_t max_bytes) {
  // With no exact length the copy runs to the end of the file. from_fd is not closed here and
  // stays the caller's.
  return copy_into_new_file(fs, from_fd, to, mode, std::nullopt, max_bytes);
}

}  // namespace orvel
