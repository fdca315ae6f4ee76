#include "common/hex.h"

#include <cstdint>

namespace orvel {

void append_hex_lower(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 15];
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

namespace {

// hex_digit_value of every byte, so a pair costs two loads: a byte that is no
// digit gives -1, which one test after the loop finds.
struct HexDigitTable {
  int8_t value[256];
  constexpr HexDigitTable() : value{} {
    for (int c = 0; c < 256; ++c) value[c] = static_cast<int8_t>(hex_digit_value(static_cast<unsigned char>(c)));
  }
};
constexpr HexDigitTable kHexDigits;

}  // namespace

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;  // negative once any half was no digit
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kHexDigits.value[in[2 * i]];
    const int lo = kHexDigits.value[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<char>((static_cast<unsigned>(hi) << 4) | static_cast<unsigned>(lo));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

}  // namespace orvel
