// Hexadecimal text and bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// Bytes as lower-case hex, two digits per byte.
std::string hex_lower(std::string_view bytes);
void append_hex_lower(std::string& out, std::string_view bytes);

// Value of one hex digit (0-9, a-f, A-F), or -1.
constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits (either case) from the start of the text into bytes, the
// first digit of a pair the high half. Empty text gives empty bytes; odd length
// or any pair that is not two hex digits gives nothing.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace orvel
