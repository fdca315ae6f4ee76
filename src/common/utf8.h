// UTF-8 checks and encoding.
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

// The bytes as text: each maximal ill-formed UTF-8 subpart becomes U+FFFD,
// everything well-formed is copied. Used wherever a file name or a child's
// output is shown.
std::string utf8_lossy(std::string_view s);

}  // namespace orvel
