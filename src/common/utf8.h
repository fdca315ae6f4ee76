// UTF-8 checks and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// The text without the White_Space code points at both ends. The text must be
// well-formed UTF-8 (utf8_valid).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace orvel
