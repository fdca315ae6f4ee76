// UTF-8 checks and encoding, and the two character classes the text rules of
// the node use: Unicode white space (what "trimmed" means) and control
// characters (below U+0020, or U+007F to U+009F).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8_valid(std::string_view s);

// Appends the UTF-8 encoding of a code point below 0x110000.
void append_utf8(std::string& out, uint32_t cp);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_white_space(uint32_t cp);

// Decodes the code point starting at s[i] of well-formed UTF-8 into `cp` and
// returns its length in bytes.
size_t decode_utf8_at(std::string_view s, size_t i, uint32_t& cp);

// The text without the White_Space code points at both ends. Works on any
// bytes: only complete UTF-8 encodings of white space are removed, and nothing
// is read outside the text.
std::string_view trim_unicode_white_space(std::string_view s);

// The pieces of the text between runs of White_Space code points; white space
// at either end gives no empty piece. Works on any bytes, as the trim does:
// only complete UTF-8 encodings of white space split the text.
std::vector<std::string_view> split_unicode_white_space(std::string_view s);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Below U+0020, or U+007F to U+009F.
inline bool is_control_code_point(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// True when well-formed UTF-8 text holds a control character other than
// `allowed` (pass a control character to permit it, e.g. '\n').
bool holds_control_character(std::string_view s, uint32_t allowed = 0xFFFFFFFF);

}  // namespace orvel
