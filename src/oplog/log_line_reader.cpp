#include "oplog/log_line_reader.h"

#include <cstring>
#include <utility>

namespace orvel {

LogLineReader::LogLineReader(FileSystem& fs, int fd, ChunkObserver on_chunk)
    : fs_(fs), fd_(fd), on_chunk_(std::move(on_chunk)) {
  buf_.resize(kChunkBytes);
}

Result<std::optional<std::string_view>, IoError> LogLineReader::next_line() {
  while (true) {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_);
    if (lf) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - base);
      std::string_view line(base + begin_, at - begin_);
      begin_ = scanned_ = at + 1;
      return std::optional<std::string_view>(line);
    }
    scanned_ = end_;
    if (at_eof_) return std::optional<std::string_view>();
    // Keep the partial line at the front; grow only for a line longer than the buffer.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    Result<size_t, IoError> n = read_some(fs_, fd_, buf_.data() + end_, buf_.size() - end_);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) at_eof_ = true;
    else if (on_chunk_) on_chunk_(std::string_view(buf_.data() + end_, *n));
    end_ += *n;
  }
}

}  // namespace orvel
