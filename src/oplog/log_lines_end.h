// find_log_lines_end: where the last whole line of an op log ends, found
// before a pass reads anything, so that a pass never holds the bytes after
// it (the tail) however many there are.
//
// The file is read backwards from its end in blocks of kLinesEndBlockBytes,
// each looked at for a line feed and dropped: it holds one block whatever
// the tail's length. For a file "a\nbc\nxyz" read from 0 the answer is
// {end 5, size 8}: the tail is "xyz", 3 bytes at offset 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/file_system.h"
#include "common/io_error.h"

namespace orvel {

inline constexpr size_t kLinesEndBlockBytes = size_t{1} << 20;

struct LogLinesEnd {
  // One past the last line feed at or after `from`; `from` when there is none.
  uint64_t end = 0;
  // The file's size when it was looked at: size - end bytes are the tail.
  uint64_t size = 0;
  // A read failed at `end` (then the bytes before it that are not yet known
  // to end a line are read by the pass, which reports this error where it
  // reaches `end`, as it would report its own failed read there).
  std::optional<IoError> read_error;
};

// Looks at `fd` from `from` (the start of a line) to the end it has now. A
// block whose read fails is looked at again in small pieces, so that the
// failure is placed as near as a pass reading forwards would place it.
LogLinesEnd find_log_lines_end(FileSystem& fs, int fd, uint64_t from);

}  // namespace orvel
