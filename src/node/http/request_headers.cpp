/*
 * Looks up request headers and interprets the few whose values need parsing: the theme cookie,
 * Basic credentials and the Origin. Names match without regard to ASCII case, and the first header
 * of a name is the one used. The parsers return nothing for input they cannot use, but for
 * check_same_origin nothing means that the request passes.
 */
#include "node/http/request_headers.h"

#include "common/base64.h"
#include "common/utf8.h"
#include "common/web_origin.h"

namespace orvel::http {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The pointer refers into `headers`, so it is valid only while that list is unchanged; null means
// absent, which differs from an empty value.
const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (header_name_equals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  const std::string* v = first_header(headers, name);
  if (!v) return std::nullopt;
  return *v;
}

bool accepts_html(std::string_view accept) { return accept.find("text/html") != std::string_view::npos; }

std::optional<std::string> theme_from_cookie(const Headers& headers) {
  const std::string* cookie = first_header(headers, "Cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && trim_unicode_white_space(piece.substr(0, eq)) == "theme") {
      std::string_view value = trim_unicode_white_space(piece.substr(eq + 1));
      // Another value does not end the search: "theme=blue; theme=dark" still gives "dark".
      if (value == "light" || value == "dark") return std::string(value);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<Credentials> basic_credentials(const Headers& headers) {
  const std::string* auth = first_header(headers, "Authorization");
  if (!auth) return std::nullopt;
  std::string_view value = *auth;
  constexpr std::string_view kScheme = "Basic ";
  if (value.size() < kScheme.size() || value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::optional<std::string> text = base64_decode_core(trim_unicode_white_space(value.substr(kScheme.size())));
  // Decoded bytes that are not UTF-8 are refused here, so the credentials handed on are always
  // valid text.
  if (!text || !utf8_valid(*text)) return std::nullopt;
  // Only the first colon separates, so a password may contain colons: "ann:a:b" splits into "ann"
  // and "a:b".
  size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{text->substr(0, colon), text->substr(colon + 1)};
}

std::optional<OriginMismatch> check_same_origin(const Headers& headers, std::string_view scheme) {
  const std::string* origin = first_header(headers, "Origin");
  // A request without an Origin passes, so this check alone does not prove where a request came
  // from.
  if (!origin) return std::nullopt;
  const std::string* host = first_header(headers, "Host");
  // With an Origin but no Host there is nothing to compare against, so it counts as a mismatch,
  // with a phrase in place of the expected origin.
  if (!host) return OriginMismatch{"this node's own address", *origin};
  // The browser writes its Origin serialized (lower case, no default port);
  // the Host a proxy passes on may be written otherwise.
  std::string expected;
  if (std::optional<WebOrigin> served = web_origin(scheme, *host)) {
    expected = std::move(served->origin);
  } else {
    // A Host that web_origin cannot read is compared exactly as it was sent.
    expected = std::string(scheme) + "://" + *host;
  }
  if (*origin == expected) return std::nullopt;
  return OriginMismatch{std::move(expected), *origin};
}

}  // namespace orvel::http
