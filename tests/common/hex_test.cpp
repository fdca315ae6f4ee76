// hex_decode: the grammar of every `_hex` field the API reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/hex.h"

namespace orvel {
namespace {

TEST(HexDecode, Grammar) {
  using Opt = std::optional<std::string>;
  const std::pair<std::string, Opt> cases[] = {
      {"", ""},
      {"00ff", std::string("\x00\xff", 2)},
      {"aBcD", "\xab\xcd"},  // cases mix freely
      {"0", std::nullopt},   // odd length
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0x00", std::nullopt},
      {" 00", std::nullopt},
      {"00 ", std::nullopt},
      {"+1", std::nullopt},
      {"00g0", std::nullopt},  // a bad digit after good pairs, in either half
      {"000g", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex_decode(text), want) << text;
}

// Every pair of bytes, the ones beyond ASCII included: a pair decodes exactly
// when both are digits, to the digits' values.
TEST(HexDecode, EveryPairOfBytes) {
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      const std::string text{static_cast<char>(hi), static_cast<char>(lo)};
      const int h = hex_digit_value(static_cast<unsigned char>(hi));
      const int l = hex_digit_value(static_cast<unsigned char>(lo));
      const std::optional<std::string> want =
          h < 0 || l < 0 ? std::nullopt : std::optional<std::string>(std::string(1, static_cast<char>(h * 16 + l)));
      ASSERT_EQ(hex_decode("ab" + text), want ? std::optional<std::string>("\xab" + *want) : std::nullopt)
          << hi << " " << lo;
    }
  }
}

}  // namespace
}  // namespace orvel
