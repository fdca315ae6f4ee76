#include "node/access/policy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "common/utf8.h"

namespace orvel {

namespace {

bool same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

PolicyFile::Stamp stamp_from(const struct stat& st) {
  return PolicyFile::Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// How far `later` is past `earlier`; zero or less when it is not.
std::chrono::nanoseconds wall_gap(const std::timespec& earlier, const std::timespec& later) {
  return std::chrono::seconds(later.tv_sec - earlier.tv_sec) + std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

struct OneRead {
  PolicyFile::Stamp stamp;
  std::string text;
  bool stable = false;
};

Result<OneRead, IoError> read_once(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err(IoError::from_errno(errno));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return Err(IoError::from_errno(errno));
  OneRead out;
  out.stamp = stamp_from(before);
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
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return Err(IoError::from_errno(errno));
  out.stable = out.stamp == stamp_from(after) && static_cast<off_t>(out.text.size()) == before.st_size;
  return out;
}

bool ends_in_line_break(const std::string& text) { return !text.empty() && text.back() == '\n'; }

std::string settle_text() { return std::to_string(kPolicySettleTime.count() / 1000) + " s"; }

}  // namespace

bool PolicyFile::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

PolicyFile::PolicyFile(std::string feature, std::string path, PolicyClock clock)
    : feature_(std::move(feature)), path_(std::move(path)), clock_(std::move(clock)) {}

// Only what this reader saw itself counts, never the file's change time: a
// truncation can show its new size while its times are still the old ones
// (the kernel writes the size first), so a file emptied a moment ago can
// look as if it had been still for minutes.
bool PolicyFile::still_long_enough(const Held& held) const {
  return clock_.monotonic() - held.since >= kPolicySettleTime;
}

Result<PolicyFile::Reading, IoError> PolicyFile::take(const Stamp& stamp, std::string text, bool stamp_settled) {
  if (!utf8_valid(text)) {
    return Err(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  taken_ = Taken{stamp, std::make_shared<const std::string>(std::move(text)), stamp_settled};
  return Reading{taken_->text, true};
}

Result<PolicyFile::Reading, IoError> PolicyFile::read(const Say& say) {
  // A stamp that cannot have stayed the same across a change needs no read:
  // the text it was read with still stands.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    held_.reset();
    return Err(IoError::from_errno(errno));
  }
  const Stamp seen = stamp_from(st);
  if (taken_ && taken_->stamp_settled && taken_->stamp == seen) return Reading{taken_->text, false};

  std::optional<OneRead> stable;
  for (int attempt = 0; attempt < kPolicyReadAttempts && !stable; ++attempt) {
    Result<OneRead, IoError> one = read_once(path_);
    if (!one) {
      held_.reset();
      return Err(std::move(one.error()));
    }
    if (one->stable) stable = std::move(*one);
  }
  // A write after this moment stamps the file with a later change time.
  const std::timespec read_at = clock_.wall();

  if (!stable) {
    if (!taken_) return Err(IoError::custom(IoError::Kind::Other, "the file changed while it was read"));
    if (!held_ || held_->stamp) {
      held_ = Held{std::nullopt, std::string(), clock_.monotonic(), false};
      say(feature_ + ": " + path_ + " changed while it was read, as a rewrite under way does; keeping the previous " +
          "text until the file has been still for " + settle_text());
    }
    return Reading{taken_->text, false};
  }
  const bool stamp_settled = wall_gap(stable->stamp.changed, read_at) > std::chrono::nanoseconds(0);

  if (taken_ && stable->text == *taken_->text) {
    taken_->stamp = stable->stamp;
    taken_->stamp_settled = stamp_settled;
    held_.reset();
    return Reading{taken_->text, false};
  }

  // Whether the file was renamed over or written in place is no help: a
  // file renamed in place and then rewritten before any read is another
  // inode caught half way.
  const char* cut = nullptr;
  if (taken_) {
    if (stable->text.empty() && !taken_->text->empty()) {
      cut = "reads empty";
    } else if (!stable->text.empty() && !ends_in_line_break(stable->text) && ends_in_line_break(*taken_->text)) {
      cut = "no longer ends in a line break";
    }
  }
  if (!cut) {
    held_.reset();
    return take(stable->stamp, std::move(stable->text), stamp_settled);
  }

  // Looks cut: set aside until the file has been still long enough.
  const bool same_as_held = held_ && held_->stamp && *held_->stamp == stable->stamp && held_->text == stable->text;
  bool said = same_as_held;
  if (same_as_held) {
    held_->stamp_settled = stamp_settled;
  } else {
    held_ = Held{stable->stamp, stable->text, clock_.monotonic(), stamp_settled};
  }
  if (still_long_enough(*held_)) {
    if (said) {
      say(feature_ + ": " + path_ + " has been still for " + settle_text() + "; taking it as it stands");
    }
    held_.reset();
    return take(stable->stamp, std::move(stable->text), stamp_settled);
  }
  if (!said) {
    say(feature_ + ": " + path_ + " " + cut + ", as a rewrite under way does; keeping the previous text until the " +
        "file has been still for " + settle_text());
  }
  return Reading{taken_->text, false};
}

}  // namespace orvel
