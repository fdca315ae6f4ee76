#include "node/platform/protected_refs.h"

#include <cstdint>

namespace orvel {

namespace {

// The Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point at s[i] of well-formed UTF-8 and its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t n = decode_at(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t at = end - 1;
    while (at > begin && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    uint32_t cp;
    decode_at(s, at, cp);
    if (!is_white_space(cp)) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

bool protected_refs_cover(std::string_view file_text, std::string_view ref_key) {
  size_t pos = 0;
  while (pos < file_text.size()) {
    size_t lf = file_text.find('\n', pos);
    std::string_view line = file_text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? file_text.size() : lf + 1;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.back() == '*') {
      if (ref_key.starts_with(line.substr(0, line.size() - 1))) return true;
    } else if (ref_key == line) {
      return true;
    }
  }
  return false;
}

}  // namespace orvel
