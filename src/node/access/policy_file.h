// An operator's policy file (the protected refs, the ACL), read in one place
// for every decision that depends on it, and the text of it in force.
//
// The path is opened as given at every read, so a symbolic link the operator
// re-points (`ln -sfn acl.v2 acl`) is followed at once, like a file renamed
// over the old one.
//
// An in-place rewrite (truncate, then write: `cat > file`, `cp new file`,
// many editors) has moments in which the file reads empty, or holds the first
// part of its new text only. A read looks cut when
//   - it changed while it was read (the open file's device, inode, size, or
//     modification or change time differ before and after, or it gave another
//     number of bytes than that size), on each of kPolicyReadAttempts tries;
//   - or it reads empty while the text in force did not, or does not end in
//     a line break while that text did. This holds for a file renamed or
//     linked in place as well: one renamed and then rewritten in place before
//     the node read it is caught half way just the same.
// Such a read is set aside, and the text in force stands, only until the file
// has been still for kPolicySettleTime: the same device, inode, size, times
// and bytes since the node first read it so. The file's change time is no
// proof of that: a truncation can show its new size with its old times. The
// node reads its policy files at least every 100 ms (node/startup/run_loop.h),
// so the second runs from within 100 ms of the write. From then on the file's
// text stands, whatever its last byte. Any other read is taken at once,
// whoever wrote it and however.
//
// Each decision to set a read aside is said once (on the first read of that
// content), naming the feature first:
//   "acl: /etc/orvel/acl reads empty, as a rewrite under way does; keeping
//    the previous text until the file has been still for 1 s"
//   "acl: /etc/orvel/acl has been still for 1 s; taking it as it stands"
// The caller says what a newly taken text holds ("acl: reloaded (...)").
//
// Not thread-safe: one owner serializes the reads (AclState, the platform's
// protected-refs cell).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

inline constexpr int kPolicyReadAttempts = 4;
inline constexpr std::chrono::milliseconds kPolicySettleTime{1000};

// Where a policy file's reader takes the time: the wall clock (compared with
// the file's change time) and a monotonic clock (how long it has seen the
// file unchanged). Tests move both.
struct PolicyClock {
  std::function<std::timespec()> wall = [] {
    std::timespec t{};
    // The clock the kernel stamps files with, so that a change time is never
    // ahead of a reading taken after it.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
  };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

class PolicyFile {
 public:
  // Receives each line the reader says, without its line break.
  using Say = std::function<void(const std::string& line)>;

  // `feature` opens every line said ("acl", "protected-refs").
  PolicyFile(std::string feature, std::string path, PolicyClock clock = {});

  struct Reading {
    std::shared_ptr<const std::string> text;  // the text in force
    bool taken_now = false;                   // this read took it (the first read included)
  };

  // The text in force after reading the file now. Errors are the operating
  // system's (the file cannot be opened or read), "stream did not contain
  // valid UTF-8", and "the file changed while it was read" while no text is
  // in force yet; the text in force stays as it was.
  Result<Reading, IoError> read(const Say& say);

  const std::string& path() const { return path_; }

  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::timespec modified{};
    std::timespec changed{};
    bool operator==(const Stamp& other) const;
  };

 private:
  struct Taken {
    Stamp stamp;
    std::shared_ptr<const std::string> text;
    bool stamp_settled = false;  // a later change of the file must change the stamp
  };
  // A read set aside, and since when the reader has seen the file so.
  struct Held {
    std::optional<Stamp> stamp;  // absent for a read that changed under it
    std::string text;
    std::chrono::steady_clock::time_point since;
    bool stamp_settled = false;
  };

  bool still_long_enough(const Held& held) const;
  Result<Reading, IoError> take(const Stamp& stamp, std::string text, bool stamp_settled);

  const std::string feature_;
  const std::string path_;
  const PolicyClock clock_;
  std::optional<Taken> taken_;
  std::optional<Held> held_;
};

}  // namespace orvel
