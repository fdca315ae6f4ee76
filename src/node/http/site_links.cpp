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

namespace orvel::http {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A DNS name: dot-separated labels of letters, digits and inner '-', each 1
// to 63 bytes, at most 253 bytes; one trailing '.' allowed. Dotted digits
// fall under this rule too, and an all-digit label is a valid DNS label.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// The inside of an IPv6 literal's brackets: hex digits, ':' and '.' (an
// embedded IPv4 tail), at least two ':', at most 45 bytes. Loose on purpose:
// the only question is whether the text is safe to print as a host.
bool is_ipv6_text(std::string_view text) {
  if (text.size() < 2 || text.size() > 45) return false;
  size_t colons = 0;
  for (char c : text) {
    if (c == ':') ++colons;
    else if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != '.') return false;
  }
  return colons >= 2;
}

}  // namespace

bool is_plain_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    if (!is_ipv6_text(name)) return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      has_port = true;
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (!is_dns_name(name)) return false;
  }
  if (has_port) {
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!is_digit(c)) return false;
    }
  }
  return true;
}

std::optional<std::string> plain_base_url(std::string_view scheme, std::optional<std::string_view> host) {
  if (!host || !is_plain_host(*host)) return std::nullopt;
  return base_url(scheme, *host);
}

}  // namespace orvel::http
