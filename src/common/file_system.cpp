/*
 * Puts the POSIX file calls behind a virtual interface and builds the retrying helpers on top of
 * it. RealFileSystem makes a single system call per method and turns errno into an IoError,
 * leaving an interrupted read or write for its caller to handle. The free functions take whichever
 * FileSystem they are given, loop over those primitives, and decide what EINTR, a short transfer
 * or a zero count means. FileHandle keeps a descriptor together with the file system it closes
 * through.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

namespace {

class RealFileSystem final : public FileSystem {
 public:
  Result<int, IoError> open(const std::string& path, int flags, mode_t mode) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Err(IoError::from_errno(errno));
    return fd;
  }
  Status<IoError> close(int fd) override {
    // Linux has already released the descriptor when close reports EINTR, so this counts as
    // closed; a second close could hit a descriptor another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return Err(IoError::from_errno(errno));
    return Ok{};
  }
  Result<size_t, IoError> write(int fd, const void* data, size_t len) override {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) return Err(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  Result<size_t, IoError> read(int fd, void* data, size_t len) override {
    ssize_t n = ::read(fd, data, len);
    if (n < 0) return Err(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  Result<size_t, IoError> pread(int fd, void* data, size_t len, uint64_t offset) override {
    ssize_t n = ::pread(fd, data, len, static_cast<off_t>(offset));
    if (n < 0) return Err(IoError::from_errno(errno));
    return static_cast<size_t>(n);
  }
  Status<IoError> fsync(int fd) override { return check(::fsync(fd)); }
  Status<IoError> fdatasync(int fd) override { return check(::fdatasync(fd)); }
  Status<IoError> fchmod(int fd, mode_t mode) override { return check(::fchmod(fd, mode)); }
  Status<IoError> ftruncate(int fd, uint64_t length) override {
    return check(::ftruncate(fd, static_cast<off_t>(length)));
  }
  Status<IoError> rename(const std::string& from, const std::string& to) override {
    return check(::rename(from.c_str(), to.c_str()));
  }
  Status<IoError> unlink(const std::string& path) override { return check(::unlink(path.c_str())); }
  Status<IoError> mkdir(const std::string& path, mode_t mode) override {
    return check(::mkdir(path.c_str(), mode));
  }
  bool is_directory(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

 private:
  // The system call runs as the argument, directly before this body, so errno still belongs to it.
  static Status<IoError> check(int rc) {
    if (rc != 0) return Err(IoError::from_errno(errno));
    return Ok{};
  }
};

}  // namespace

FileSystem& real_file_system() {
  static RealFileSystem fs;
  return fs;
}

Result<FileHandle, IoError> FileSystem::open_file(const std::string& path, int flags, mode_t mode) {
  Result<int, IoError> fd = open(path, flags, mode);
  if (!fd) return Err(std::move(fd.error()));
  return FileHandle(*this, *fd);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would close its own descriptor. The reset must
  // come before fs_ changes, because the old descriptor is closed through the old file system.
  if (this != &other) {
    reset();
    fs_ = other.fs_;
    fd_ = other.release();
  }
  return *this;
}

Status<IoError> FileHandle::close() {
  if (fd_ < 0) return Ok{};
  // Ownership is given up before the call, so a close that fails is not repeated by the
  // destructor, and a second close() returns Ok.
  int fd = release();
  return fs_->close(fd);
}

void FileHandle::reset() {
  if (fd_ >= 0) (void)fs_->close(release());
}

Result<std::string, IoError> read_to_end(FileSystem& fs, int fd, size_t max_bytes) {
  std::string text;
  char buf[8192];
  for (;;) {
    // One byte past the bound is enough to tell the file is too large.
    const size_t room = max_bytes - text.size();
    // With max_bytes 10 and 4 bytes held, room is 6 and 7 are asked for: getting 7 proves the file
    // too large, getting 6 or fewer is kept. The text thus never outgrows max_bytes and room
    // cannot wrap; room + 1 is computed only below the buffer size, so SIZE_MAX does not overflow.
    const size_t want = room < sizeof buf ? room + 1 : sizeof buf;
    Result<size_t, IoError> n = read_some(fs, fd, buf, want);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) return text;
    if (*n > room) {
      return Err(IoError::custom(IoError::Kind::InvalidData,
                                 "file is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    text.append(buf, *n);
  }
}

Status<IoError> write_all(FileSystem& fs, int fd, std::string_view bytes, size_t* written) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  if (written) *written = 0;
  while (left > 0) {
    Result<size_t, IoError> n = fs.write(fd, p, left);
    if (!n) {
      // Nothing was moved, so p and left stay as they are and the same bytes are tried again.
      if (n.error().os_code == EINTR) continue;
      return Err(std::move(n.error()));
    }
    // A zero count makes no progress; going on would loop forever.
    if (*n == 0) return Err(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    p += *n;
    left -= *n;
    if (written) *written += *n;
  }
  return Ok{};
}

Result<size_t, IoError> read_some(FileSystem& fs, int fd, void* data, size_t len) {
  while (true) {
    Result<size_t, IoError> n = fs.read(fd, data, len);
    if (!n && n.error().os_code == EINTR) continue;
    return n;
  }
}

Status<IoError> pread_exact(FileSystem& fs, int fd, void* data, size_t len, uint64_t offset) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    Result<size_t, IoError> n = fs.pread(fd, p, len, offset);
    if (!n) {
      if (n.error().os_code == EINTR) continue;
      return Err(std::move(n.error()));
    }
    if (*n == 0) return Err(IoError::custom(IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
    p += *n;
    len -= *n;
    // Buffer and file position advance together: 10 bytes wanted at offset 100 with 4 read leaves
    // 6 wanted at 104.
    offset += *n;
  }
  return Ok{};
}

Status<IoError> create_dirs(FileSystem& fs, const std::string& path, mode_t mode) {
  if (path.empty() || fs.is_directory(path)) return Ok{};
  // Create the ancestors first, then this one; a racing creator is fine.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  // "a/b/" is trimmed to "a/b" and recurses on "a". A bare "a" has no parent to make, and the
  // parent of "/a" is the root, so the recursion ends there.
  if (slash != std::string::npos && slash > 0) {
    if (Status<IoError> s = create_dirs(fs, trimmed.substr(0, slash), mode); !s) return s;
  }
  Status<IoError> made = fs.mkdir(trimmed, mode);
  if (!made) {
    // Someone else may have made the directory since the check at the top. A regular file under
    // that name also gives AlreadyExists, and the second test keeps that an error.
    if (made.error().kind == IoError::Kind::AlreadyExists && fs.is_directory(trimmed)) return Ok{};
    return made;
  }
  return Ok{};
}

}  // namespace orvel
