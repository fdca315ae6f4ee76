// LogLineReader: the front-to-back scan of an op log file, shared by the
// store's open, offline verification and the export's pass over the log.
//
// It reads large chunks and hands out complete lines (the bytes before each
// line feed) without copying them; the bytes after the last line feed are the
// tail. Only the current chunk and one partial line are held in memory, so a
// scan costs one buffer however long the log is.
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

namespace orvel {

class LogLineReader {
 public:
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  // Sees every byte the reader reads, once and in file order, in the chunks
  // it reads them (large ones, so hashing or copying them costs one pass);
  // each chunk is seen before any line holding its bytes is handed out.
  using ChunkObserver = std::function<void(std::string_view chunk)>;

  // Reads `fd` from its current position (the start of a freshly opened file).
  // The FileSystem and the descriptor must outlive the reader.
  LogLineReader(FileSystem& fs, int fd, ChunkObserver on_chunk = nullptr);
  LogLineReader(const LogLineReader&) = delete;
  LogLineReader& operator=(const LogLineReader&) = delete;

  // The next complete line without its line feed, valid until the next call;
  // nothing once the file is exhausted. Reads interrupted by a signal are
  // retried; any other read error is returned.
  Result<std::optional<std::string_view>, IoError> next_line();

  // After next_line gave nothing: the bytes after the last line feed (empty
  // when the file is empty or ends with a line feed).
  std::string_view tail() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }

 private:
  FileSystem& fs_;
  int fd_;
  ChunkObserver on_chunk_;
  std::string buf_;   // unconsumed bytes are buf_[begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // buf_[begin_, scanned_) is known to hold no line feed
  bool at_eof_ = false;
};

}  // namespace orvel
