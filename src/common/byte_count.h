// count_byte: how many bytes of a text equal a given byte, eight at a time.
//
// The scans that size a buffer before filling it (line feeds in a chunk of
// the op log, commas in a byte array) run over every byte of their input;
// a loop over single bytes is not vectorized at the build's optimization
// level and cost as much as the decoding it prepared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvel {

inline size_t count_byte(std::string_view text, char byte) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const uint64_t pattern = kOnes * static_cast<uint8_t>(byte);
  const char* p = text.data();
  size_t left = text.size();
  size_t n = 0;
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    const uint64_t x = word ^ pattern;  // a zero byte wherever the byte matches
    // The high bit of each byte of x that is zero, and no other bit: no sum
    // carries into the next byte, as (b & 0x7f) + 0x7f is at most 0xfe.
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Their count: one per matching byte summed into the top byte (at most
    // 8, so no byte overflows), without a population-count instruction the
    // build may not target.
    n += static_cast<size_t>(((zero >> 7) * kOnes) >> 56);
  }
  for (; left > 0; ++p, --left) n += *p == byte ? 1 : 0;
  return n;
}

}  // namespace orvel
