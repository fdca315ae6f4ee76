/*
 * Writes the bytes to a temporary file beside the target and renames it into place, reporting a
 * failure as text that starts with the path concerned.
 */
#include "node/accounts/write_file_atomically.h"

#include <fcntl.h>

#include <filesystem>

#include "oplog/durable_replace.h"

namespace orvel {

namespace {

constexpr mode_t kPrivateMode = 0600;

std::string failure(const std::string& path, const IoError& error) { return path + ": " + error.text(); }

}  // namespace

Status<std::string> write_file_atomically(const std::string& path, std::string_view bytes, FileSystem& fs) {
  const std::filesystem::path target(path);
  const std::string parent = target.parent_path().string();
  if (!parent.empty()) {
    if (Status<IoError> s = create_dirs(fs, parent, 0777); !s) return Err(failure(parent, s.error()));
  }
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return Err(path + ": not a file path");

  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
  // truncating what it points to.
  Result<FileHandle, IoError> file =
      fs.open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kPrivateMode);
  if (!file) return Err(failure(tmp, file.error()));

  Status<IoError> written = fs.fchmod(file->fd(), kPrivateMode);
  // Each step runs only after the previous one succeeded, so written keeps the first error, and a
  // failed close also prevents the rename.
  if (written) written = write_all(fs, file->fd(), bytes);
  if (written) written = fs.fsync(file->fd());
  if (written) written = file->close();
  if (!written) {
    file->reset();
    (void)fs.unlink(tmp);
    return Err(failure(tmp, written.error()));
  }
  if (Status<IoError> s = fs.rename(tmp, path); !s) {
    (void)fs.unlink(tmp);
    return Err(failure(path, s.error()));
  }
  const std::string dir = parent.empty() ? "." : parent;
  // An error here comes after the rename: the target already holds the new content.
  if (Status<IoError> s = fsync_path(dir, fs); !s) return Err(failure(dir, s.error()));
  return Ok{};
}

}  // namespace orvel
