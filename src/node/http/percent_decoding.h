// Percent-decoding of URL pieces.
//
//   percent_decode("a%2Fb")        -> "a/b"      '%' and two hex digits of either case become a byte
//   percent_decode("a%2")          -> nothing    every '%' needs two hex digits
//   decode_path_segment("caf%C3%A9") -> "café"
//   decode_path_segment("a%2Fb")   -> nothing    a segment holds no '/'
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// Each '%' followed by two hex digits (either case) becomes that byte; a '%'
// without two hex digits after it gives nothing. Every other byte, '+'
// included, is kept. The result is bytes, not checked as UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// A free-text value decoded strictly: percent_decode, then the bytes must be
// UTF-8 holding no control character (below U+0020, or U+007F to U+009F); a
// '/' is kept.
std::optional<std::string> decode_text_value(std::string_view text);

// One path segment (or query value) decoded strictly: percent_decode, then
// the bytes must be UTF-8 holding no '/' and no control character (below
// U+0020, or U+007F to U+009F); anything else gives nothing.
std::optional<std::string> decode_path_segment(std::string_view text);

}  // namespace orvel::http
