// Base64 decoding in the standard and URL-safe alphabets.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base64.h"

namespace orvel {
namespace {

using Opt = std::optional<std::string>;

TEST(Base64DecodeCore, Grammar) {
  const std::pair<std::string, Opt> cases[] = {
      {"YWJj", "abc"},  // four characters give three bytes
      {"YWI=", "ab"},
      {"YWI", "ab"},
      {"YQ", "a"},  // one byte: no, two or three '=' after it
      {"YQ==", "a"},
      {"YQ===", "a"},
      {"Y", ""},  // a lone last character gives nothing more
      {"YWJjZ", "abc"},
      {"", ""},
      {"====", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"YR==", "a"},  // bits left over are ignored
      {"YW Jj", std::nullopt},
      {"YWJj\n", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // '=' inside
      {"=YQ", std::nullopt},
      {"-_8", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base64_decode_core(text), want) << text;
}

TEST(Base64Decode, UrlSafeAlphabetOnly) {
  const std::pair<std::string, Opt> cases[] = {
      {"-_-_", "\xfb\xff\xbf"},
      {"YWJj", "abc"},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"+/+/", std::nullopt},
      {"YW+j", std::nullopt},
      {"YW/j", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base64_decode(text), want) << text;
}

TEST(Base64, EncodersRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(base64_decode_core(base64_encode(bytes)), Opt(bytes));
    EXPECT_EQ(base64_decode(base64url_encode(bytes)), Opt(bytes));
  }
}

}  // namespace
}  // namespace orvel
