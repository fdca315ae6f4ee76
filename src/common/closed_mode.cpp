#include "common/closed_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvel {

Status<IoError> close_to_others(const std::string& path) {
  // Opened without following a link, then changed through the descriptor:
  // what is changed is what was looked at.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status<IoError>(Ok{}) : Status<IoError>(Err(IoError::from_errno(errno)));
  struct stat st {};
  Status<IoError> result = Ok{};
  if (::fstat(fd, &st) != 0) {
    result = Err(IoError::from_errno(errno));
  } else if (!S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) {
    // fchmod does not take an O_PATH descriptor; its /proc name does.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(proc.c_str(), st.st_mode & 07700) != 0 && !(errno == EPERM && ::geteuid() != 0))
      result = Err(IoError::from_errno(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace orvel
