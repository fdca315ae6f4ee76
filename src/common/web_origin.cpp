/*
 * Builds a browser-style origin from a scheme and a Host header value. The header is first limited
 * to permitted bytes, then split into host and port, and finally put in lower case with a default
 * port dropped. Any failed check yields nothing.
 */
#include "common/web_origin.h"

#include <cstdint>

namespace orvel {

namespace {

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint32_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

std::optional<WebOrigin> web_origin(std::string_view scheme, std::string_view host_header) {
  if (host_header.empty()) return std::nullopt;
  for (char c : host_header) {
    if (!host_byte(c)) return std::nullopt;
  }
  std::string_view host = host_header;
  std::string_view port_part;
  // The colons inside a bracketed IPv6 address are not port separators, so the split comes after
  // the bracket.
  if (host_header.front() == '[') {
    const size_t close = host_header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_header.substr(0, close + 1);
    std::string_view rest = host_header.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port_part = rest.substr(1);
  } else {
    const size_t colon = host_header.find(':');
    host = host_header.substr(0, colon);
    // Further colons stay in the port part and fail the digit check; "::1" without brackets leaves
    // an empty host.
    if (colon != std::string_view::npos) port_part = host_header.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  std::optional<uint32_t> port;
  // A bare trailing colon counts as no port.
  if (!port_part.empty()) {
    uint32_t value = 0;
    for (char c : port_part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps the value from overflowing, however long the port is.
      if (value > 65535) return std::nullopt;
    }
    port = value;
  }
  const std::string lower_scheme = ascii_lower(scheme);
  WebOrigin out;
  out.host = ascii_lower(host);
  out.origin = lower_scheme + "://" + out.host;
  // A scheme without a known default keeps its port.
  if (port && port != default_port(lower_scheme)) out.origin += ":" + std::to_string(*port);
  return out;
}

}  // namespace orvel
