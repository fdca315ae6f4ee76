#include "oplog/log_lines_end.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace orvel {

namespace {

// What a failed block is looked at again in.
constexpr size_t kRetryPieceBytes = size_t{4} << 10;

Result<size_t, IoError> pread_retrying(FileSystem& fs, int fd, char* data, size_t len, uint64_t offset) {
  while (true) {
    Result<size_t, IoError> n = fs.pread(fd, data, len, offset);
    if (n || n.error().os_code != EINTR) return n;
  }
}

// Reads [lo, hi) whole into `data`; fewer bytes only when the file is
// shorter now (it shrank since it was looked at).
Result<size_t, IoError> read_range(FileSystem& fs, int fd, char* data, uint64_t lo, uint64_t hi) {
  size_t got = 0;
  const size_t want = static_cast<size_t>(hi - lo);
  while (got < want) {
    Result<size_t, IoError> n = pread_retrying(fs, fd, data + got, want - got, lo + got);
    if (!n) return n;
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// One past the last line feed in data[0, len) read from `lo`, if any.
std::optional<uint64_t> last_line_feed_end(const char* data, size_t len, uint64_t lo) {
  if (len == 0) return std::nullopt;
  const void* lf = ::memrchr(data, '\n', len);
  if (!lf) return std::nullopt;
  return lo + static_cast<uint64_t>(static_cast<const char*>(lf) - data) + 1;
}

}  // namespace

LogLinesEnd find_log_lines_end(FileSystem& fs, int fd, uint64_t from) {
  LogLinesEnd out;
  struct stat st;
  out.size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  out.end = from;
  if (out.size <= from) {
    out.size = std::max(out.size, from);
    return out;
  }
  const size_t block_bytes = static_cast<size_t>(std::min<uint64_t>(out.size - from, kLinesEndBlockBytes));
  std::unique_ptr<char[]> block(new char[block_bytes]);
  for (uint64_t hi = out.size; hi > from;) {
    const uint64_t lo = hi - std::min<uint64_t>(hi - from, block_bytes);
    Result<size_t, IoError> n = read_range(fs, fd, block.get(), lo, hi);
    if (n) {
      if (std::optional<uint64_t> end = last_line_feed_end(block.get(), *n, lo)) {
        out.end = *end;
        return out;
      }
      hi = lo;
      continue;
    }
    // Place the failure: the pieces after the one that fails are looked at
    // for a line feed, and the pass reads up to that piece.
    for (uint64_t piece_hi = hi; piece_hi > lo;) {
      const uint64_t piece_lo = piece_hi - std::min<uint64_t>(piece_hi - lo, kRetryPieceBytes);
      Result<size_t, IoError> p = read_range(fs, fd, block.get(), piece_lo, piece_hi);
      if (!p) {
        out.end = piece_lo;
        out.read_error = std::move(p.error());
        return out;
      }
      if (std::optional<uint64_t> end = last_line_feed_end(block.get(), *p, piece_lo)) {
        out.end = *end;
        return out;
      }
      piece_hi = piece_lo;
    }
    // Every piece read this time: no line feed in the block after all.
    hi = lo;
  }
  return out;
}

}  // namespace orvel
