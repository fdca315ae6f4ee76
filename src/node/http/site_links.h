// Links the pages show: the operator's documentation link and the node's base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// The operator's documentation link from ".orvel/docs-url" under the root,
// read afresh on every call: the file's first line (up to the first line
// feed), trimmed of white space, when it begins with "http://" or "https://"
// and holds no control character. A missing or unreadable file, text that is
// not UTF-8, an empty first line or any other text gives nothing.
std::optional<std::string> read_docs_url(const std::string& root);

// The scheme, "://" and the host.
std::string base_url(std::string_view scheme, std::string_view host);

// Whether a Host header value may be printed into a page as a host: a DNS
// name (letters, digits, '-' in dot-separated labels of 1 to 63 bytes, at
// most 253 bytes), an IPv4 address, or an IPv6 address in brackets, each
// optionally followed by ':' and a port of 1 to 5 digits. Every page that
// prints the request's host (clone addresses, invite links, the token page)
// asks this first and prints nothing of a host that fails it.
//
//   is_plain_host("git.example.org:8080") -> true
//   is_plain_host("[::1]:80")             -> true
//   is_plain_host("a\"><script>")         -> false
bool is_plain_host(std::string_view host);

// base_url of the scheme and `host` when is_plain_host(host); else nothing.
std::optional<std::string> plain_base_url(std::string_view scheme, std::optional<std::string_view> host);

}  // namespace orvel::http
