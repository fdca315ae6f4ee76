/*
 * Validates, encodes, decodes and repairs UTF-8, and finds white space and control characters in
 * it. Decoding trusts its input: it checks neither bounds nor continuation bytes, so text must be
 * validated first. Trimming and splitting accept any bytes because they validate each short
 * candidate piece before decoding it. Both return views into the caller's text, which must outlive
 * them. The lossy conversion does its own checking, since it must know how far an ill-formed
 * sequence reaches.
 */
#include "common/utf8.h"

#include <cstring>

namespace orvel {

bool utf8_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A byte below 0x80 has its top bit clear, so one mask tests all eight, whatever the byte
      // order.
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    // The smallest code point that needs this length; a smaller result is an overlong form.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      min = 0x80;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      min = 0x800;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      min = 0x10000;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= n) {
      // The lead byte and its n continuation bytes must all lie within the text before p[i] is
      // read.
      if (static_cast<size_t>(end - p) < n + 1) return false;
    }
    for (size_t i = 1; i <= n; ++i) {
      unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // For example, C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// The lead byte's high bits give the length and each later byte carries six bits: U+20AC becomes
// E2 82 AC. Surrogates are not refused here.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

size_t decode_utf8_at(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

namespace {

// Length of the white space character whose encoding starts (or, with
// `at_end`, ends) the text, or 0.
size_t white_space_length(std::string_view s, bool at_end) {
  // No white space code point lies above U+3000, so three bytes are enough.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view piece = at_end ? s.substr(s.size() - n) : s.substr(0, n);
    // This must come before the decoding, which would read past a truncated piece.
    if (!utf8_valid(piece)) continue;
    uint32_t cp;
    // Comparing the length with n ensures the piece is one character, not several.
    if (decode_utf8_at(piece, 0, cp) == n && is_unicode_white_space(cp)) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
  while (size_t n = white_space_length(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_length(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    // A byte inside a longer character never begins a white space encoding,
    // so stepping one byte at a time through a piece splits nothing wrongly.
    const size_t n = white_space_length(s.substr(i), false);
    // Passing the rest of the text, not a single byte, lets multi-byte white space be recognized.
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    // With no piece open, as at the start or within a run of white space, nothing is added.
    if (start != std::string_view::npos) pieces.push_back(s.substr(start, i - start));
    start = std::string_view::npos;
    i += n;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte fixes the length and the range of the second byte
    // (no overlong forms, no surrogates, nothing above U+10FFFF).
    size_t n = 0;
    // The narrowed bounds apply to the second byte only: E0 80 would be overlong and ED A0 a
    // surrogate, so both fail there.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    size_t good = 0;  // continuation bytes that fit
    for (size_t k = 1; n != 0 && k <= n && i + k < s.size(); ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
      ++good;
    }
    if (n != 0 && good == n) {
      out.append(s.substr(i, n + 1));
    } else {
      out.append(kReplacement, 3);
    }
    // Skips the lead and the continuation bytes that fit, but not the byte that broke the
    // sequence. E2 82 41 gives one U+FFFD and then "A"; a lead that is never valid advances by
    // one.
    i += good + 1;
  }
  return out;
}

// The text must be well-formed, since the decoding does not check it.
bool holds_control_character(std::string_view s, uint32_t allowed) {
  size_t pos = 0;
  while (pos < s.size()) {
    uint32_t cp;
    pos += decode_utf8_at(s, pos, cp);
    if (is_control_code_point(cp) && cp != allowed) return true;
  }
  return false;
}

}  // namespace orvel
