#include "node/portable/export_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/debug_string.h"
#include "common/utf8.h"

namespace orvel {

namespace {

constexpr size_t kCopyChunk = size_t{1} << 20;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::string plain_path(std::string_view path) { return utf8_lossy(path); }

std::string quoted_path(std::string_view path) { return debug_quoted(utf8_lossy(path)); }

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
  if (text.size() < 4) return false;
  std::string_view t = text;
  return t == "auth" || t.ends_with(".key") || t.ends_with(".pem");
}

Result<std::vector<std::string>, std::string> list_export_files(const std::string& dir) {
  std::vector<std::string> files;
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    DirHandle d(::opendir(current.c_str()));
    if (!d) return Err("read " + quoted_path(current) + ": " + IoError::from_errno(errno).text());
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(d.get());
      if (!entry) {
        if (errno != 0) return Err("read " + quoted_path(current) + ": " + IoError::from_errno(errno).text());
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir;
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

Result<CopiedBytes, IoError> copy_new_file(FileSystem& fs, const std::string& from, const std::string& to,
                                           std::optional<uint64_t> limit) {
  Result<FileHandle, IoError> src = fs.open_file(from, O_RDONLY, 0);
  if (!src) return Err(std::move(src.error()));
  Result<FileHandle, IoError> dst = fs.open_file(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!dst) return Err(std::move(dst.error()));
  auto fail = [&](IoError e) -> Result<CopiedBytes, IoError> {
    dst->reset();
    (void)fs.unlink(to);
    return Err(std::move(e));
  };
  Blake3 hasher;
  CopiedBytes out;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  while (!limit || out.bytes < *limit) {
    size_t want = kCopyChunk;
    if (limit && *limit - out.bytes < want) want = static_cast<size_t>(*limit - out.bytes);
    Result<size_t, IoError> n = read_some(fs, src->fd(), buf.get(), want);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) {
      if (limit) return fail(IoError::custom(IoError::Kind::UnexpectedEof, "the file ended before the bytes checked"));
      break;
    }
    std::string_view chunk(buf.get(), *n);
    hasher.update(chunk);
    if (Status<IoError> s = write_all(fs, dst->fd(), chunk); !s) return fail(std::move(s.error()));
    out.bytes += *n;
  }
  if (Status<IoError> s = fs.fsync(dst->fd()); !s) return fail(std::move(s.error()));
  if (Status<IoError> s = dst->close(); !s) return fail(std::move(s.error()));
  hasher.finalize(out.digest.data());
  return out;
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

}  // namespace orvel
