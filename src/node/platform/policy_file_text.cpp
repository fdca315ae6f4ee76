/*
 * Reads a policy file in a few attempts and decides whether the bytes replace the text held from
 * an earlier call. read_once pairs one pass over the file with stamps from stamp_of, and read
 * repeats it until a pass is stable, then weighs that pass against last_. last_ is assigned only
 * after every check has passed, so a refused text leaves the held one for the next call.
 */
#include "node/platform/policy_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "common/utf8.h"

namespace orvel {

namespace {

struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

// A rewrite of equal length leaves the size alone, so the times, compared down to the nanosecond,
// have to show it.
bool same(const Stamp& a, const Stamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

Result<Stamp, IoError> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(IoError::from_errno(errno));
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct OneRead {
  Stamp stamp;
  std::string text;
  bool stable = false;
};

Result<OneRead, IoError> read_once(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(IoError::from_errno(errno));
  // Both stamps and the bytes come from this one descriptor, so a rename over the path during the
  // loop cannot mix two files.
  Result<Stamp, IoError> before = stamp_of(fd.get());
  if (!before) return Err(std::move(before.error()));
  OneRead out;
  out.stamp = *before;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  Result<Stamp, IoError> after = stamp_of(fd.get());
  if (!after) return Err(std::move(after.error()));
  // The byte count is checked too: a file that reports size 0 yet yields bytes, as many under
  // /proc do, is never stable.
  out.stable = same(*before, *after) && static_cast<off_t>(out.text.size()) == before->size;
  return out;
}

bool ends_in_line_break(const std::string& text) { return !text.empty() && text.back() == '\n'; }

}  // namespace

Result<std::string, IoError> PolicyFileText::read(const std::filesystem::path& path) {
  kept_last_ = false;
  std::optional<OneRead> stable;
  for (int attempt = 0; attempt < kPolicyReadAttempts && !stable; ++attempt) {
    Result<OneRead, IoError> one = read_once(path);
    // An open or read error returns at once, with no further attempt and no fallback to last_.
    if (!one) return Err(std::move(one.error()));
    if (one->stable) stable = std::move(*one);
  }
  if (!stable) {
    if (last_) {
      kept_last_ = true;
      return last_->text;
    }
    return Err(IoError::custom(IoError::Kind::Other, "the file changed while it was read"));
  }
  if (last_ && last_->device == stable->stamp.device && last_->inode == stable->stamp.inode) {
    const bool emptied = stable->text.empty() && !last_->text.empty();
    // With "a\nb\n" held, reading "a\nb" from the same inode counts as cut; with "a" held, no
    // non-empty text does.
    const bool cut = !stable->text.empty() && !ends_in_line_break(stable->text) && ends_in_line_break(last_->text);
    if (emptied || cut) {
      kept_last_ = true;
      return last_->text;
    }
  }
  // Checked after the cut test, so a rewrite caught inside a multibyte character gives the held
  // text, when that ended in a line break, and not this error.
  if (!utf8_valid(stable->text)) {
    return Err(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // The text is copied here because the next statement moves it out to the caller.
  last_ = Whole{stable->stamp.device, stable->stamp.inode, stable->text};
  return std::move(stable->text);
}

}  // namespace orvel
