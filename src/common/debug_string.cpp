#include "common/debug_string.h"

#include <cstdio>

#include "common/utf8.h"

namespace orvel {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for a stray byte).
size_t decode_one(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (n == 1 || i + n > s.size()) {
    cp = c;
    return 1;
  }
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;  // format and separator characters
  return true;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = decode_one(text, i, cp);
    if (static_cast<unsigned char>(text[i]) >= 0x80 && (n == 1 || !utf8_valid(text.substr(i, n)))) {
      // A byte of no well-formed UTF-8 sequence: shown as the byte it is,
      // never passed on (the line would not be UTF-8) nor read as a
      // character it is not.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, n));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace orvel
