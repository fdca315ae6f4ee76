/*
 * Finds a named field in a URL-encoded form body by walking its '&' pieces, and decodes the value
 * of a piece whose name matches.
 */
#include "node/http/form_field.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace orvel::http {

namespace {

std::string decode_form_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // An escape that is cut short or not hex stays as written: "%4" and "%zz" pass through, while
    // "%41" becomes 'A'.
    if (c == '%' && i + 2 < raw.size()) {
      int hi = hex_digit_value(static_cast<unsigned char>(raw[i + 1]));
      int lo = hex_digit_value(static_cast<unsigned char>(raw[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  std::string_view rest = body;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // The name is compared undecoded, so an escaped spelling of it does not match.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string value = decode_form_value(piece.substr(eq + 1));
      // A rejected value does not end the search: for "a=&a=x", field "a" gives "x".
      if (utf8_valid(value) && !holds_control_character(value, '\n') && !trim_unicode_white_space(value).empty()) {
        return value;
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace orvel::http
