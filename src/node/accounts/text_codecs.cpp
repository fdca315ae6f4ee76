/*
 * Turns base64 text into raw bytes and arbitrary bytes into well-formed UTF-8, in two independent
 * passes that share no state; the first gives up on bad input, the second repairs it.
 */
#include "node/accounts/text_codecs.h"

#include <cstdint>

#include "common/utf8.h"

namespace orvel::accounts_text {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode_core(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits are pending here, so what shifts off the top is already written. For "TWE=",
    // 19 and 22 make 1238, and 1238 >> 4 yields 'M'.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // Bounds for the second byte only: the narrowed ones shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t j = i + 1;
    bool whole = need > 0;
    for (size_t k = 0; k < need; ++k, ++j) {
      uint8_t b = j < s.size() ? static_cast<uint8_t>(s[j]) : 0;
      bool in_range = j < s.size() && (k == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
      if (!in_range) {
        whole = false;
        break;
      }
    }
    if (whole) out.append(s.substr(i, j - i));
    else append_utf8(out, 0xFFFD);
    // j stands on the first byte that did not fit, which is read again as a lead: E2 82 41 becomes
    // one U+FFFD, then 'A'.
    i = j;
  }
  return out;
}

}  // namespace orvel::accounts_text
