/*
 * Replaces owned descriptors and creates pipes whose ends are owned at once.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<PipeEnds, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(IoError::from_errno(errno));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace orvel
