/*
 * Reads whole files, numbers their lines and creates files private to the owner, turning system
 * errors into text for the caller to show.
 */
#include "node/governance/operator_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "common/file_text.h"
#include "common/io_error.h"

namespace orvel {

// The lines are views into `text`, which must outlive them. Empty text gives no lines.
std::vector<FileLine> split_file_lines(std::string_view text) {
  std::vector<FileLine> lines;
  uint64_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a line ended by "\n" loses its "\r": "a\r\n" gives "a", while a final "a\r" stays as it
    // is.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(FileLine{++number, line});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Result<std::string, std::string> read_operator_file(const std::filesystem::path& path) {
  Result<std::string, IoError> bytes = read_file_bytes(path.string());
  if (!bytes) return Err(bytes.error().text());
  return std::move(*bytes);
}

Status<std::string> create_private_file(const std::filesystem::path& path, const PrivateFileMessages& messages) {
  FileSystem& fs = real_file_system();
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (Status<IoError> s = create_dirs(fs, parent.string(), 0777); !s) {
      return Err(std::string(messages.create_directory) + ": " + s.error().text());
    }
  }
  Result<FileHandle, IoError> file = fs.open_file(path.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return Err(std::string(messages.open) + ": " + file.error().text());
  file->reset();
  // The mode given to open applies only to a new file and is narrowed by the umask, so an existing
  // file needs this call.
  if (::chmod(path.c_str(), 0600) != 0) {
    return Err(std::string(messages.chmod) + ": " + IoError::from_errno(errno).text());
  }
  return Ok{};
}

}  // namespace orvel
