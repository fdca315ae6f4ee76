// A web origin as browsers serialize it (RFC 6454, the WHATWG URL standard):
// the scheme and the host in lower case, and the port only when it is not
// the scheme's default (443 for https, 80 for http), in decimal without
// leading zeros.
//
//   web_origin("https", "GIT.Example:443")  -> {"https://git.example", "git.example"}
//   web_origin("http", "127.0.0.1:08417")   -> {"http://127.0.0.1:8417", "127.0.0.1"}
//   web_origin("https", "[::1]:8443")       -> {"https://[::1]:8443", "[::1]"}
//
// A Host header names the host a browser's page was served from in any case
// and with or without its default port (a proxy may write it either way);
// the origin the browser reports is always in this one form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct WebOrigin {
  std::string origin;  // scheme "://" host [":" port]
  std::string host;    // the host alone, in lower case
};

// The origin of pages served as `scheme` "://" `host_header` (a Host header's
// value, port included when there is one). Nothing when `host_header` is
// empty, holds a byte that is not one of a host name, an IPv4 or bracketed
// IPv6 address, or has a port that is not a number of at most 65535.
std::optional<WebOrigin> web_origin(std::string_view scheme, std::string_view host_header);

}  // namespace orvel
