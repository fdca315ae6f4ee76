// UTF-8 checks and encoding, and the two character classes the text rules of
// the node use: Unicode white space (what "trimmed" means) and control
// characters (below U+0020, or U+007F to U+009F).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view s);

// Appends the UTF-8 encoding of a code point below 0x110000.
void append_utf8(std::string& out, uint32_t cp);

// The code point starting at `pos` of well-formed UTF-8, advancing `pos` past
// it. The text must have passed utf8_valid.
uint32_t utf8_next(std::string_view s, size_t& pos);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode's White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(uint32_t cp);

// Below U+0020, or U+007F to U+009F.
inline bool is_control_code_point(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The text without Unicode white space at either end. Works on any bytes: only
// the UTF-8 encodings of white space characters are removed.
std::string_view trim_white_space(std::string_view s);

// True when well-formed UTF-8 text holds a control character other than
// `allowed` (pass a control character to permit it, e.g. '\n').
bool holds_control_character(std::string_view s, uint32_t allowed = 0xFFFFFFFF);

}  // namespace orvel
