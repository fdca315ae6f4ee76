/*
 * Reads a whole file into a string through the FileSystem interface, as raw bytes or, for text,
 * with a UTF-8 check on the finished string.
 */
#include "node/startup/file_text.h"

#include <fcntl.h>

#include "common/utf8.h"

namespace orvel {

Result<std::string, IoError> read_file_bytes(const std::string& path, FileSystem& fs) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY, 0);
  if (!file) return Err(std::move(file.error()));
  std::string out;
  char buf[8192];
  while (true) {
    Result<size_t, IoError> n = read_some(fs, file->fd(), buf, sizeof buf);
    if (!n) return Err(std::move(n.error()));
    if (*n == 0) break;
    // A read may return fewer bytes than the buffer holds, so just *n are kept, and only a count
    // of 0 ends the loop.
    out.append(buf, *n);
  }
  return out;
}

Result<std::string, IoError> read_file_text(const std::string& path, FileSystem& fs) {
  Result<std::string, IoError> bytes = read_file_bytes(path, fs);
  if (bytes && !utf8_valid(*bytes))
    return Err(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace orvel
