// LogLineReader: the front-to-back scan of an op log file, one line after
// another: the reference the parallel scan (parallel_log_scan.h) is held to.
//
// It reads large chunks and hands out complete lines (the bytes before each
// line feed) without copying them; the bytes after the last line feed are the
// tail. Before it reads, it finds where the last line feed is
// (log_lines_end.h) and reads only up to there: the tail is counted, never
// read. What it holds is bounded by the longest line it accepts, whatever
// the file holds: a line longer than `max_line_bytes` ends the scan as an
// over-long line (its offset and length are counted, its bytes never held
// whole), and its buffer never grows past what the file still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_system.h"
#include "common/io_error.h"
#include "common/result.h"
#include "oplog/log_lines_end.h"
#include "oplog/log_scan_settings.h"

namespace orvel {

class LogLineReader {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  // Sees every byte the reader reads, once and in file order, in the chunks
  // it reads them (large ones, so hashing or copying them costs one pass);
  // each chunk is seen before any line holding its bytes is handed out.
  using ChunkObserver = std::function<void(std::string_view chunk)>;

  // A line longer than the reader accepts.
  struct OverLongLine {
    uint64_t offset = 0;  // of its first byte
    uint64_t length = 0;  // without its line feed
  };

  // Reads `fd` from its current position (the start of a freshly opened
  // file), up to the end of its last whole line as the file is when the
  // first line is asked for.
  // The FileSystem and the descriptor must outlive the reader.
  LogLineReader(FileSystem& fs, int fd, ChunkObserver on_chunk = nullptr,
                size_t max_line_bytes = kMaxLogLineBytes);
  LogLineReader(const LogLineReader&) = delete;
  LogLineReader& operator=(const LogLineReader&) = delete;

  // The next complete line without its line feed, valid until the next call;
  // nothing once the file is exhausted or an over-long line was met (see
  // over_long). Reads interrupted by a signal are retried; any other read
  // error is returned.
  Result<std::optional<std::string_view>, IoError> next_line();

  // After next_line gave nothing: the line that ended the scan early, if one did.
  const std::optional<OverLongLine>& over_long() const { return over_long_; }
  // After next_line gave nothing (and no over-long line): the bytes after the
  // last line feed, 0 when the file is empty or ends with a line feed, and
  // the offset where they begin.
  uint64_t tail_bytes() const {
    if (skipping_) return skipped_;
    return end_ > begin_ ? end_ - begin_ : lines_end_.size - lines_end_.end;
  }
  uint64_t tail_offset() const {
    if (skipping_) return skip_offset_;
    return end_ > begin_ ? offset_of(begin_) : lines_end_.end;
  }

 private:
  uint64_t offset_of(size_t pos) const { return buf_offset_ + pos; }
  // Finds where the last whole line ends, before the first read.
  Status<IoError> find_lines_end();

  FileSystem& fs_;
  int fd_;
  ChunkObserver on_chunk_;
  const size_t max_line_;
  std::string buf_;   // unconsumed bytes are buf_[begin_, end_)
  uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // buf_[begin_, scanned_) is known to hold no line feed
  bool at_eof_ = false;
  // The line at skip_offset_ grew past max_line_: its bytes are counted
  // (skipped_) and dropped until its line feed or the end of the file.
  bool skipping_ = false;
  uint64_t skip_offset_ = 0;
  uint64_t skipped_ = 0;
  std::optional<OverLongLine> over_long_;
  // Reads stop at lines_end_.end; what follows is the tail, never read.
  bool lines_end_known_ = false;
  LogLinesEnd lines_end_;
};

}  // namespace orvel
