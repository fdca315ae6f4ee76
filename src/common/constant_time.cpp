/*
 * Hashing both texts first gives constant_time_equal two strings of 32 bytes each, so its early
 * return on unequal lengths cannot happen here.
 */
#include "common/constant_time.h"

#include "common/blake3.h"

namespace orvel {

bool secrets_equal(std::string_view expected, std::string_view presented) {
  const std::array<uint8_t, 32> a = blake3_digest(expected);
  const std::array<uint8_t, 32> b = blake3_digest(presented);
  return constant_time_equal(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                             std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace orvel
