// FileSystem: the narrow file interface through which the op log and durable
// replacement do their I/O.
//
// Every primitive is one system call and reports failure as an IoError built
// from errno; nothing is retried at this level. The loops that must survive
// signals and short transfers (`write_all`, `read_some`, `pread_exact`) are
// written once, below, on top of the primitives, so a test double that fails
// a primitive on its n-th call exercises exactly the code that runs in
// production.
//
//   FileSystem& fs = real_file_system();
//   Result<FileHandle, IoError> f = fs.open_file("a", O_WRONLY | O_CREAT | O_EXCL, 0666);
//   if (!f) return Err(f.error());
//   if (Status<IoError> s = write_all(fs, f->fd(), bytes); !s) return s;
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

class FileHandle;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; `mode` applies when O_CREAT creates the file.
  virtual Result<int, IoError> open(const std::string& path, int flags, mode_t mode) = 0;
  // close(2). Errors are reported but the descriptor is gone either way.
  virtual Status<IoError> close(int fd) = 0;
  // One write(2) or read(2) call: the byte count it moved (EINTR is an error here).
  virtual Result<size_t, IoError> write(int fd, const void* data, size_t len) = 0;
  virtual Result<size_t, IoError> read(int fd, void* data, size_t len) = 0;
  virtual Result<size_t, IoError> pread(int fd, void* data, size_t len, uint64_t offset) = 0;
  virtual Status<IoError> fsync(int fd) = 0;
  virtual Status<IoError> fdatasync(int fd) = 0;
  virtual Status<IoError> fchmod(int fd, mode_t mode) = 0;
  virtual Status<IoError> ftruncate(int fd, uint64_t length) = 0;
  virtual Status<IoError> rename(const std::string& from, const std::string& to) = 0;
  virtual Status<IoError> unlink(const std::string& path) = 0;
  // mkdir(2) of one directory; an existing one is reported as AlreadyExists.
  virtual Status<IoError> mkdir(const std::string& path, mode_t mode) = 0;
  // Whether a directory exists at the path (following symbolic links).
  virtual bool is_directory(const std::string& path) = 0;

  // open() wrapped in a handle that closes the descriptor through this file system.
  Result<FileHandle, IoError> open_file(const std::string& path, int flags, mode_t mode);
};

// The process's real file system; lives for the whole process.
FileSystem& real_file_system();

// Sole owner of one descriptor; closes it (ignoring the error) when destroyed.
// The FileSystem must outlive the handle.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fs_(other.fs_), fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  FileSystem& fs() const { return *fs_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close error.
  Status<IoError> close();
  void reset();

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

// Writes every byte: a write interrupted by a signal is retried, a short write
// continues with the rest, and a write that writes nothing is a WriteZero error.
// `written`, when given, receives the number of bytes written, also on failure.
Status<IoError> write_all(FileSystem& fs, int fd, std::string_view bytes, size_t* written = nullptr);
// One read, retried while interrupted by a signal; 0 at the end of the file.
Result<size_t, IoError> read_some(FileSystem& fs, int fd, void* data, size_t len);
// Reads from the descriptor's position to the end of the file. More than
// `max_bytes` bytes is the InvalidData error "file is larger than <max_bytes>
// bytes", found without reading further than one byte past the bound.
Result<std::string, IoError> read_to_end(FileSystem& fs, int fd, size_t max_bytes = SIZE_MAX);
// Reads exactly `len` bytes at `offset`, retrying interrupted and short reads;
// a file that ends first is an UnexpectedEof error.
Status<IoError> pread_exact(FileSystem& fs, int fd, void* data, size_t len, uint64_t offset);
// Creates the directory and every missing ancestor; an existing directory is
// fine, anything else in the way is an error. The empty path is a no-op.
Status<IoError> create_dirs(FileSystem& fs, const std::string& path, mode_t mode);

}  // namespace orvel
