/*
 * Reads and writes settings that are one line of text in a file. Both readers go through
 * read_first_line, which turns every failure into "unset", while save_contact_line checks a line
 * before it replaces the file, so a refused text never touches the stored one.
 */
#include "node/pages/operator_lines.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "common/utf8.h"
#include "oplog/durable_replace.h"

namespace orvel {

namespace {

// The most of a setting file read: far beyond any line a page would show.
constexpr size_t kMaxSettingFileBytes = 65536;

std::optional<std::string> read_first_line(const std::string& path) {
  FileSystem& fs = real_file_system();
  Result<FileHandle, IoError> f = fs.open_file(path, O_RDONLY, 0);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  // The limit is tested before each read, so the text may pass it by less than one buffer.
  while (text.size() < kMaxSettingFileBytes && text.find('\n') == std::string::npos) {
    Result<size_t, IoError> n = read_some(fs, f->fd(), buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // With no line feed, find gives npos, the largest size_t, so min keeps the whole text.
  text.resize(std::min(text.size(), text.find('\n')));
  if (!utf8_valid(text)) return std::nullopt;
  std::string_view line = trim_unicode_white_space(text);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9 and counts once. This
// is right only for valid UTF-8, so the caller validates first.
size_t code_point_count(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

std::optional<std::string> read_contact_line(const std::string& root) {
  return read_first_line(root + "/" + std::string(kContactFile));
}

std::optional<std::string> read_install_command(const std::string& root) {
  std::optional<std::string> line = read_first_line(root + "/" + std::string(kInstallCommandFile));
  if (line && holds_control_character(*line)) return std::nullopt;
  return line;
}

Status<std::string> save_contact_line(const std::string& root, std::string_view text, FileSystem& fs) {
  const std::string path = root + "/" + std::string(kContactFile);
  const std::string_view line = trim_unicode_white_space(text);
  if (line.empty()) {
    Status<IoError> removed = fs.unlink(path);
    if (!removed && removed.error().os_code != ENOENT) return Err(path + ": " + removed.error().text());
    return Ok{};
  }
  if (!utf8_valid(line)) return Err(std::string("the contact line is not UTF-8"));
  if (code_point_count(line) > kMaxContactChars) return Err(std::string("the contact line is over 200 characters"));
  if (holds_control_character(line)) return Err(std::string("the contact line holds a control character"));
  std::string content(line);
  content += '\n';
  Status<IoError> written = durable_replace_private(path, content, fs);
  if (!written) return Err(path + ": " + written.error().text());
  return Ok{};
}

}  // namespace orvel
