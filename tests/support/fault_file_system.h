// FaultFileSystem: the real file system with failures injected exactly where a
// test wants them, by operation and by the count of its calls.
//
//   FaultFileSystem fs;
//   fs.fail(FsOp::Fsync, 1, EIO);            // the first fsync from now fails
//   fs.fail(FsOp::Open, 1, EACCES, ".torn-"); // the first open of a path holding ".torn-"
//   fs.write_partially(2, 100);              // the second write moves only 100 bytes
//   fs.write_nothing(1);                     // the first write reports 0 bytes
//   fs.fail_pread_covering(5000, EIO);       // every pread that would return byte 5000
//
// Each counted fault fires once, on the n-th call (from 1) of its operation
// that matches its path filter, counted from when it was armed. A fault by
// offset fires on every pread whose range holds the byte, as a bad block
// does, whichever thread reads it and in whatever order. Calls may come
// from several threads at once (a log's fdatasync runs on the sync thread
// while the writer appends); the counts and faults are kept under a lock.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace orvel::testing {

enum class FsOp { Open, Close, Write, Read, Pread, Fsync, Fdatasync, Fchmod, Ftruncate, Rename, Unlink, Mkdir };

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& inner = real_file_system()) : inner_(inner) {}

  void fail(FsOp op, int nth, int error = EIO, std::string path_contains = {}) {
    std::lock_guard lock(mu_);
    faults_.push_back(Fault{op, nth, error, std::nullopt, std::move(path_contains), 0, false});
  }
  void write_partially(int nth, size_t bytes) {
    std::lock_guard lock(mu_);
    faults_.push_back(Fault{FsOp::Write, nth, 0, bytes, {}, 0, false});
  }
  void write_nothing(int nth) { write_partially(nth, 0); }
  void fail_pread_covering(uint64_t byte, int error = EIO) {
    std::lock_guard lock(mu_);
    bad_bytes_.push_back(BadByte{byte, error});
  }

  int calls(FsOp op) const {
    std::lock_guard lock(mu_);
    return counts_[static_cast<size_t>(op)];
  }
  // Every path given to open, in order; read it once no other thread opens files.
  const std::vector<std::string>& opened_paths() const { return opened_; }

  Result<int, IoError> open(const std::string& path, int flags, mode_t mode) override {
    {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
    }
    if (auto f = hit(FsOp::Open, path)) return Err(IoError::from_errno(f->error));
    return inner_.open(path, flags, mode);
  }
  Status<IoError> close(int fd) override {
    if (auto f = hit(FsOp::Close, {})) {
      (void)inner_.close(fd);
      return Err(IoError::from_errno(f->error));
    }
    return inner_.close(fd);
  }
  Result<size_t, IoError> write(int fd, const void* data, size_t len) override {
    if (auto f = hit(FsOp::Write, {})) {
      if (!f->partial) return Err(IoError::from_errno(f->error));
      size_t n = *f->partial < len ? *f->partial : len;
      if (n == 0) return size_t{0};
      return inner_.write(fd, data, n);
    }
    return inner_.write(fd, data, len);
  }
  Result<size_t, IoError> read(int fd, void* data, size_t len) override {
    if (auto f = hit(FsOp::Read, {})) return Err(IoError::from_errno(f->error));
    return inner_.read(fd, data, len);
  }
  Result<size_t, IoError> pread(int fd, void* data, size_t len, uint64_t offset) override {
    if (auto f = hit(FsOp::Pread, {})) return Err(IoError::from_errno(f->error));
    if (std::optional<int> error = bad_byte_in(offset, len)) return Err(IoError::from_errno(*error));
    return inner_.pread(fd, data, len, offset);
  }
  Status<IoError> fsync(int fd) override { return simple(FsOp::Fsync, {}, [&] { return inner_.fsync(fd); }); }
  Status<IoError> fdatasync(int fd) override {
    return simple(FsOp::Fdatasync, {}, [&] { return inner_.fdatasync(fd); });
  }
  Status<IoError> fchmod(int fd, mode_t mode) override {
    return simple(FsOp::Fchmod, {}, [&] { return inner_.fchmod(fd, mode); });
  }
  Status<IoError> ftruncate(int fd, uint64_t length) override {
    return simple(FsOp::Ftruncate, {}, [&] { return inner_.ftruncate(fd, length); });
  }
  Status<IoError> rename(const std::string& from, const std::string& to) override {
    return simple(FsOp::Rename, to, [&] { return inner_.rename(from, to); });
  }
  Status<IoError> unlink(const std::string& path) override {
    return simple(FsOp::Unlink, path, [&] { return inner_.unlink(path); });
  }
  Status<IoError> mkdir(const std::string& path, mode_t mode) override {
    return simple(FsOp::Mkdir, path, [&] { return inner_.mkdir(path, mode); });
  }
  bool is_directory(const std::string& path) override { return inner_.is_directory(path); }

 private:
  struct Fault {
    FsOp op;
    int nth;
    int error;
    std::optional<size_t> partial;  // writes only: move this many bytes instead of failing
    std::string path_contains;
    int seen;
    bool fired;
  };

  struct BadByte {
    uint64_t offset;
    int error;
  };

  std::optional<int> bad_byte_in(uint64_t offset, size_t len) {
    std::lock_guard lock(mu_);
    for (const BadByte& b : bad_bytes_) {
      if (b.offset >= offset && b.offset - offset < len) return b.error;
    }
    return std::nullopt;
  }

  std::optional<Fault> hit(FsOp op, const std::string& path) {
    std::lock_guard lock(mu_);
    ++counts_[static_cast<size_t>(op)];
    std::optional<Fault> fires;
    for (Fault& f : faults_) {
      if (f.fired || f.op != op) continue;
      if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos) continue;
      if (++f.seen == f.nth && !fires) {
        f.fired = true;
        fires = f;
      }
    }
    return fires;
  }

  template <class F>
  Status<IoError> simple(FsOp op, const std::string& path, F&& call) {
    if (auto f = hit(op, path)) return Err(IoError::from_errno(f->error));
    return call();
  }

  FileSystem& inner_;
  mutable std::mutex mu_;  // guards faults_, bad_bytes_, counts_ and opened_; held only inside this class
  std::vector<Fault> faults_;
  std::vector<BadByte> bad_bytes_;
  int counts_[12] = {};
  std::vector<std::string> opened_;
};

}  // namespace orvel::testing
