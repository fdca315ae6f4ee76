/*
 * Makes, opens, reads and extends marker files whose flock tells whether the run behind them is
 * alive. The descriptor is the lock: make_locked_marker and open_locked_marker hand it to the
 * caller, and closing it lets another run take over. read_marker_bytes and append_to_marker work
 * on that same descriptor, so a state is read and recorded under the lock.
 */
#include "node/portable/locked_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"

namespace orvel {

Result<UniqueFd, IoError> make_locked_marker(const std::string& parent, const std::string& path,
                                             std::string_view bytes) {
  UniqueFd fd(::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (fd) {
    // Does not wait, because nobody else can have opened a file that has no name yet.
    if (::flock(fd.get(), LOCK_EX) != 0) return Err(IoError::from_errno(errno));
    if (Status<IoError> s = write_all(real_file_system(), fd.get(), bytes); !s) return Err(std::move(s.error()));
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    // linkat fails on an existing name, so another run's marker is never replaced. The /proc route
    // needs /proc mounted; the AT_EMPTY_PATH form below does without it but may need a privilege,
    // and if both are refused the marker is created by name.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return Err(IoError::from_errno(errno));
    if (::linkat(fd.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return fd;
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return Err(IoError::from_errno(errno));
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Err(IoError::from_errno(errno));
  }
  fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return Err(IoError::from_errno(errno));
  if (::flock(fd.get(), LOCK_EX) != 0 || !write_all(real_file_system(), fd.get(), bytes)) {
    const int code = errno;
    ::unlink(path.c_str());
    return Err(IoError::from_errno(code));
  }
  return fd;
}

std::optional<OpenedMarker> open_locked_marker(const std::string& path) {
  // Writable, so that the run that takes over a marker can record its state
  // in it; read-only where it may not write.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // O_NONBLOCK keeps this open from waiting on a FIFO of that name; the fstat below then turns
  // away whatever is not a regular file.
  if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // flock belongs to the open file, not the process, so a marker this same process holds through
  // another descriptor is reported as held too.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return OpenedMarker{std::move(fd), true};
    return std::nullopt;
  }
  // The previous holder may have unlinked the marker between the open and the lock. The lock is
  // then on a file without a name and protects nothing.
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return std::nullopt;
  return OpenedMarker{std::move(fd), false};
}

std::string read_marker_bytes(int fd, size_t max) {
  std::string out(max, '\0');
  size_t have = 0;
  while (have < max) {
    // pread leaves the file offset alone. A read error ends the loop like end of file, and the
    // caller gets the bytes read so far.
    ssize_t n = ::pread(fd, out.data() + have, max - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

Status<IoError> append_to_marker(int fd, std::string_view bytes) {
  // A marker taken over through open_locked_marker still has its offset at 0, so without the seek
  // the new line would overwrite the head.
  if (::lseek(fd, 0, SEEK_END) < 0) return Err(IoError::from_errno(errno));
  if (Status<IoError> s = write_all(real_file_system(), fd, bytes); !s) return s;
  if (::fsync(fd) != 0) return Err(IoError::from_errno(errno));
  return Ok{};
}

std::optional<std::string> marker_file_token(std::string_view file, std::string_view prefix) {
  // The exact length keeps prefix and suffix from overlapping and the substr in range: with
  // ".import-" a name must have 8 + 32 + 5 = 45 characters.
  if (file.size() != prefix.size() + kMarkerTokenDigits + kMarkerLockSuffix.size() || !file.starts_with(prefix) ||
      !file.ends_with(kMarkerLockSuffix))
    return std::nullopt;
  std::string_view token = file.substr(prefix.size(), kMarkerTokenDigits);
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(token);
}

}  // namespace orvel
