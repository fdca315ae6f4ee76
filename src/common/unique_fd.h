// UniqueFd: sole owner of a descriptor that does not come through the
// FileSystem (the pipes to and from child processes, /dev/null, a directory
// held open for *at calls). It closes the descriptor, ignoring the error, when
// dropped or reset.
//
//   Result<PipeEnds, IoError> out = make_pipe();
//   if (!out) return Err(out.error());
//   ... hand out->write_end.get() to the child, then out->write_end.reset();
#pragma once

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read_end;
  UniqueFd write_end;
};

// pipe2(2) with both ends close-on-exec.
Result<PipeEnds, IoError> make_pipe();

}  // namespace orvel
