// Comparison of secrets (tokens, session tokens) whose time does not depend on
// where the first difference lies.
#pragma once

#include <string_view>

namespace orvel {

// Texts of different lengths differ at once (the length of a token is no
// secret); texts of equal length are compared over every byte pair, XOR
// accumulated with OR, without an early exit.
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Whether a presented secret equals the expected one, in a time that depends
// on neither text's content nor on where they differ, and that tells nothing
// of the expected secret's length: both are hashed (BLAKE3-256) and the two
// 32-byte digests compared with constant_time_equal.
bool secrets_equal(std::string_view expected, std::string_view presented);

}  // namespace orvel
