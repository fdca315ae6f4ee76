// The text of an operator's policy file (the protected refs, the ACL) that
// may be rewritten in place while the node reads it.
//
// An in-place rewrite (truncate, then write: `cat > file` and many editors)
// has moments in which the file reads empty, or holds the first part of its
// new text only. A read that may have met such a moment never replaces the
// last whole text:
//   - a read is stable when the open file's device, inode, size, and
//     modification and change times are the same before and after it and it
//     gave as many bytes as that size. An unstable read is made again, up to
//     kPolicyReadAttempts times; then the last whole text stands (with none
//     yet, the read is the error "the file changed while it was read").
//   - a stable read of the same file (device and inode) as the last whole
//     text is a rewrite under way, and the last whole text stands, when it is
//     empty while that text was not, or does not end in a line break while
//     that text did.
//   - any other stable read is the new whole text. A file put in place by
//     rename is another inode: what it holds, nothing included, is the
//     operator's whole intent, which is why operators replace these files by
//     rename.
// A rewrite that is cut between two of its own writes, at a line break, is
// whole lines and cannot be told from a shorter file; replacing by rename is
// the one way without that moment.
//
// One reader per file; the caller serializes the calls (PolicyPathCell holds
// its lock around them).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

inline constexpr int kPolicyReadAttempts = 4;

class PolicyFileText {
 public:
  // The text to decide on: the file's whole text now, or the last whole text
  // while a rewrite is under way. Errors are the operating system's (the file
  // cannot be opened or read), "stream did not contain valid UTF-8", and the
  // unstable read above.
  Result<std::string, IoError> read(const std::filesystem::path& path);

  // Forgets the last whole text (the path changed).
  void reset() { last_.reset(); }

  // Whether the last read kept the last whole text rather than the file's.
  bool kept_last() const { return kept_last_; }

 private:
  struct Whole {
    dev_t device = 0;
    ino_t inode = 0;
    std::string text;
  };
  std::optional<Whole> last_;
  bool kept_last_ = false;
};

}  // namespace orvel
