#include "oplog/log_line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvel {

LogLineReader::LogLineReader(FileSystem& fs, int fd, ChunkObserver on_chunk, size_t max_line_bytes)
    : fs_(fs), fd_(fd), on_chunk_(std::move(on_chunk)), max_line_(max_line_bytes) {}

Status<IoError> LogLineReader::find_lines_end() {
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return Err(IoError::from_errno(errno));
  buf_offset_ = static_cast<uint64_t>(at);
  lines_end_ = find_log_lines_end(fs_, fd_, buf_offset_);
  lines_end_known_ = true;
  // A read as large as a chunk, or as the lines there are if fewer.
  const uint64_t lines = lines_end_.end > buf_offset_ ? lines_end_.end - buf_offset_ : 0;
  buf_.resize(static_cast<size_t>(std::clamp<uint64_t>(lines, 1, kChunkBytes)));
  return Ok{};
}

Result<std::optional<std::string_view>, IoError> LogLineReader::next_line() {
  if (!lines_end_known_) {
    if (Status<IoError> s = find_lines_end(); !s) return Err(std::move(s.error()));
  }
  while (true) {
    if (over_long_) return std::optional<std::string_view>();
    const char* base = buf_.data();
    if (skipping_) {
      // Nothing of the over-long line is kept: each read is looked at for its
      // line feed and dropped.
      if (const void* lf = std::memchr(base, '\n', end_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
        over_long_ = OverLongLine{skip_offset_, skipped_ + at};
        return std::optional<std::string_view>();
      }
      skipped_ += end_;
      buf_offset_ += end_;
      begin_ = scanned_ = end_ = 0;
    } else {
      const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_);
      if (lf) {
        size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
        if (at - begin_ > max_line_) {
          over_long_ = OverLongLine{offset_of(begin_), at - begin_};
          return std::optional<std::string_view>();
        }
        std::string_view line(base + begin_, at - begin_);
        begin_ = scanned_ = at + 1;
        return std::optional<std::string_view>(line);
      }
      scanned_ = end_;
      if (end_ - begin_ > max_line_) {
        // Longer than any line the log holds: an over-long line or the
        // tail, counted from here on without being held.
        skipping_ = true;
        skip_offset_ = offset_of(begin_);
        skipped_ = end_ - begin_;
        buf_offset_ += end_;
        begin_ = scanned_ = end_ = 0;
        buf_.resize(kChunkBytes);
        buf_.shrink_to_fit();
      }
    }
    if (at_eof_) return std::optional<std::string_view>();
    if (!skipping_) {
      // Keep the partial line at the front; grow only for a line longer than
      // the buffer (never past the longest line and one read, nor past the
      // end of the last whole line).
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned_ -= begin_;
        buf_offset_ += begin_;
        begin_ = 0;
      }
      if (end_ == buf_.size()) {
        const uint64_t left = lines_end_.end > buf_offset_ ? lines_end_.end - buf_offset_ : 0;
        const size_t grown = std::min(buf_.size() * 2, std::max(buf_.size(), max_line_) + kChunkBytes);
        buf_.resize(std::max<size_t>(buf_.size(), static_cast<size_t>(std::min<uint64_t>(grown, left))));
      }
    }
    const uint64_t read_to = buf_offset_ + end_;
    const uint64_t left = lines_end_.end > read_to ? lines_end_.end - read_to : 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, left));
    if (want == 0) {
      // The end of the last whole line: what follows is the tail, or the
      // place where finding that end failed to read.
      at_eof_ = true;
      if (lines_end_.read_error) return Err(std::move(*lines_end_.read_error));
      continue;
    }
    Result<size_t, IoError> n = read_some(fs_, fd_, buf_.data() + end_, want);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) at_eof_ = true;
    else if (on_chunk_) on_chunk_(std::string_view(buf_.data() + end_, *n));
    end_ += *n;
  }
}

}  // namespace orvel
