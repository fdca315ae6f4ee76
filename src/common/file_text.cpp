/*
 * Opens a file through the given FileSystem and reads it whole within the caller's bound; the text
 * form adds a UTF-8 check.
 */
#include "common/file_text.h"

#include <fcntl.h>

#include "common/utf8.h"

namespace orvel {

Result<std::string, IoError> read_file_bytes(const std::string& path, FileSystem& fs, const FileReadOptions& options) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY | (options.no_follow ? O_NOFOLLOW : 0), 0);
  if (!file) return Err(std::move(file.error()));
  // The handle closes the descriptor on return, whether or not the read succeeded.
  return read_to_end(fs, file->fd(), options.max_bytes);
}

Result<std::string, IoError> read_file_text(const std::string& path, FileSystem& fs, const FileReadOptions& options) {
  Result<std::string, IoError> bytes = read_file_bytes(path, fs, options);
  // A failed read skips the check and is returned with its own error.
  if (bytes && !utf8_valid(*bytes))
    return Err(IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  return bytes;
}

}  // namespace orvel
