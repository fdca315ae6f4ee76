#include "common/byte_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace orvel {
namespace {

// Against a plain count, over every length around the eight-byte steps and
// bytes whose bits sit next to the searched one's (high bit set, zero, one
// bit apart), where a carry or borrow between bytes would miscount.
TEST(CountByte, AgreesWithAPlainCount) {
  std::mt19937 rng(5);
  const std::string alphabet = std::string("\x00\x01\x7f\x80\x81\xfe\xff,-.\n\x0b\x8a", 13);
  for (char byte : alphabet) {
    for (size_t len = 0; len <= 40; ++len) {
      for (int round = 0; round < 20; ++round) {
        std::string text(len, '\0');
        for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
        EXPECT_EQ(count_byte(text, byte), static_cast<size_t>(std::count(text.begin(), text.end(), byte)))
            << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << ", length " << len;
      }
    }
  }
  EXPECT_EQ(count_byte(std::string(1000, ','), ','), 1000u);
  EXPECT_EQ(count_byte(std::string(1000, ','), '-'), 0u);
}

}  // namespace
}  // namespace orvel
