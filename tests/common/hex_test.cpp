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
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(hex_decode(text), want) << text;
}

}  // namespace
}  // namespace orvel
