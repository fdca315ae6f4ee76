// Full Unicode lower-casing of UTF-8 text, as case-insensitive search uses it.
//
// Each code point is mapped on its own: the one-character mappings of the
// Unicode data plus the one unconditional multi-character mapping,
// U+0130 (LATIN CAPITAL LETTER I WITH DOT ABOVE) -> "i" U+0307. The
// context-dependent final-sigma rule is not applied (Σ always becomes σ), so
// a term and a text lower-case alike whatever their word boundaries.
//
// The lowered text may differ from the original in length, and single
// characters may change their size ("ẞ" 3 bytes -> "ß" 2 bytes, the Kelvin
// sign 3 bytes -> "k" 1 byte), so byte offsets into the lowered text are not
// offsets into the original; lower_utf8_with_boundaries gives the pairs that
// do correspond.
//
//   lower_utf8("ÄbC")  -> "äbc"
//   lower_utf8("İ")    -> "i\u0307" (3 bytes from 2)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// The lower-case mapping of one code point: the code point itself when it has
// none. U+0130 maps to two code points and is handled by lower_utf8.
uint32_t lower_code_point(uint32_t cp);

// The text lower-cased. Bytes that are not well-formed UTF-8 are copied
// unchanged, one at a time.
std::string lower_utf8(std::string_view text);

// lower_utf8, and the (original offset, lowered offset) pair at the start of
// every character of the original and at its end, ascending.
std::string lower_utf8_with_boundaries(std::string_view text, std::vector<std::pair<size_t, size_t>>& boundaries);

}  // namespace orvel
