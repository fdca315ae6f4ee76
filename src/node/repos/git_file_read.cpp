/*
 * Reads a whole file into memory and returns it only when its identity and size held still from
 * before the first read to after the last. Each attempt opens the path anew, so a replacement
 * renamed into place is picked up by the next one. An absent file gives an empty optional, an
 * empty file an empty string.
 */
#include "node/repos/git_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace orvel {
namespace {

// What changes when anyone writes the file or puts another in its place.
bool same_file(const struct stat& a, const struct stat& b) {
  // The change time catches a rewrite of equal size whose modification time was set back, as
  // copying tools can do.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::string git_file_error(const std::string& path, int err) { return path + ": " + std::strerror(err); }

Result<std::optional<std::string>, std::string> read_git_file(const std::string& path,
                                                               const std::function<void(int attempt)>& after_open) {
  for (int attempt = 0; attempt < kGitFileReadAttempts; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return std::optional<std::string>();
      if (errno == ELOOP) return Err(path + " is not a regular file (a symbolic link)");
      return Err(git_file_error(path, errno));
    }
    struct stat before{};
    // Asks the open descriptor, not the path, so the file checked is the one read.
    if (::fstat(fd.get(), &before) != 0) return Err(git_file_error(path, errno));
    if (!S_ISREG(before.st_mode)) return Err(path + " is not a regular file");
    if (after_open) after_open(attempt);

    std::string bytes;
    bytes.resize(static_cast<size_t>(before.st_size));
    size_t got = 0;
    bool failed = false;
    while (true) {
      // Also lets the end be seen: after 10 of 10 bytes the buffer grows to 4106, since a read of
      // zero bytes would return 0 and pass for end of file.
      if (got == bytes.size()) bytes.resize(bytes.size() + 4096);  // it grew: read on to its end
      const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        if (errno != EAGAIN) return Err(git_file_error(path, errno));
        failed = true;  // a file system that would block: read again
        break;
      }
    }
    bytes.resize(got);
    struct stat after{};
    if (::fstat(fd.get(), &after) != 0) return Err(git_file_error(path, errno));
    if (!failed && same_file(before, after) && got == static_cast<size_t>(after.st_size)) {
      return std::optional<std::string>(std::move(bytes));
    }
  }
  return Err(path + " changed while it was read, " + std::to_string(kGitFileReadAttempts) +
             " times in a row; it is read again at the next request");
}

}  // namespace orvel
