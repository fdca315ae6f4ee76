#include "node/http/site_links.h"

#include <fcntl.h>

#include "common/file_system.h"
#include "common/utf8.h"

namespace orvel::http {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  FileSystem& fs = real_file_system();
  Result<FileHandle, IoError> f = fs.open_file(path, O_RDONLY, 0);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  while (true) {
    Result<size_t, IoError> n = read_some(fs, f->fd(), buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace

std::optional<std::string> read_docs_url(const std::string& root) {
  std::optional<std::string> text = read_small_file(root + "/.orvel/docs-url");
  if (!text || !utf8_valid(*text)) return std::nullopt;
  std::string_view first_line = std::string_view(*text).substr(0, text->find('\n'));
  std::string_view link = trim_unicode_white_space(first_line);
  if (holds_control_character(link)) return std::nullopt;
  if (link.substr(0, 7) != "http://" && link.substr(0, 8) != "https://") return std::nullopt;
  return std::string(link);
}

std::string base_url(std::string_view scheme, std::string_view host) {
  std::string out(scheme);
  out += "://";
  out += host;
  return out;
}

}  // namespace orvel::http
