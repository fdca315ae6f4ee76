/*
 * Gathers a file into one string in blocks of up to 8192 bytes until a read gives zero.
 */
#include "ssh/file_text.h"

#include <fcntl.h>

#include "common/file_system.h"
#include "common/utf8.h"

namespace orvel::ssh {

Result<std::string, IoError> read_text_file(const std::string& path) {
  FileSystem& fs = real_file_system();
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY, 0);
  if (!file) return Err(std::move(file).error());
  std::string text;
  char buf[8192];
  for (;;) {
    Result<size_t, IoError> n = read_some(fs, file->fd(), buf, sizeof buf);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // Checked on the whole text because a character may straddle two blocks, and neither half would
  // be well-formed alone.
  if (!utf8_valid(text)) {
    return Err(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace orvel::ssh
