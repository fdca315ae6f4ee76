// Reading request headers: lookups, the theme cookie, Basic credentials and the
// same-origin test. Header names compare ASCII-case-insensitively, values
// exactly; where a header may repeat, only the first of its name counts.
//
//   header_value(h, "content-type")            first "Content-Type" value, or nothing
//   theme_from_cookie(h)                       "light", "dark" or nothing
//   basic_credentials(h)                       "Basic dXNlcjpzZWNyZXQ=" -> {"user", "secret"}
//   check_same_origin(h, "https")              nothing when Origin is absent or equals
//                                              "https://" + Host; else {expected, actual}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node/http/http_request.h"

namespace orvel::http {

// `s` without the spaces and tabs around it (HTTP's optional white space
// around list elements and header values).
std::string_view trim_blanks(std::string_view s);

// True when the names are equal, ASCII letters compared case-insensitively.
bool header_name_equals(std::string_view a, std::string_view b);

// A copy of the value of the first header named `name` (any case), or nothing.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// True when an Accept value holds "text/html" anywhere (case-sensitive).
bool accepts_html(std::string_view accept);

// The theme the first Cookie header chooses: the first piece whose name,
// trimmed, is "theme" and whose value, trimmed, is exactly "light" or "dark".
// Pieces are split at ';', each at its first '='; a piece without '=' or with
// another value is passed over.
std::optional<std::string> theme_from_cookie(const Headers& headers);

struct Credentials {
  std::string user;
  std::string secret;
};

// The pair of the first Authorization header: "Basic " (exact case, one space),
// then standard base64 (trimmed of white space) of UTF-8 "user:secret", split at
// the first ':' (the secret may be empty and may hold ':'). Anything else gives
// nothing.
std::optional<Credentials> basic_credentials(const Headers& headers);

// What a failed same-origin test reports.
struct OriginMismatch {
  std::string expected;  // scheme "://" Host, or "this node's own address" without a Host
  std::string actual;    // the Origin value
};

// Passes (nothing) without an Origin header, or when the first Origin value
// equals the origin of the scheme and the first Host value as a browser
// serializes it (common/web_origin.h: "https" and "GIT.Example:443" give
// "https://git.example"); a Host that is no host is taken as it stands. `scheme` is the
// node's public scheme ("https" behind TLS or a TLS proxy, else "http").
std::optional<OriginMismatch> check_same_origin(const Headers& headers, std::string_view scheme);

}  // namespace orvel::http
