// Full Unicode lower-casing: ASCII, the table's runs (stride 1 and 2), the
// one multi-character mapping, characters that change size, and bytes that
// are not UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/unicode_lower.h"

namespace orvel {
namespace {

TEST(UnicodeLower, MapsEachCharacterByTheUnicodeData) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz 09", "abc xyz 09"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},         // ÄÖÜ -> äöü
      {"\xC4\x80\xC4\x82", "\xC4\x81\xC4\x83"},                         // ĀĂ -> āă (stride 2)
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},         // ΣΟΣ -> σοσ, no final-sigma rule
      {"\xD0\x96", "\xD0\xB6"},                                         // Ж -> ж
      {"\xC4\xB0", "i\xCC\x87"},                                        // İ -> i + U+0307 (2 -> 3 bytes)
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                     // ẞ -> ß (3 -> 2 bytes)
      {"\xE2\x84\xAA", "k"},                                            // Kelvin sign -> k (3 -> 1 byte)
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                         // Deseret 𐐀 -> 𐐨
      {"\xC3\x9F\xE2\x82\xAC", "\xC3\x9F\xE2\x82\xAC"},                 // ß and € have no mapping
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                               // stray bytes copied
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(lower_utf8(text), lowered) << text;
}

TEST(UnicodeLower, BoundariesPairEveryCharacterWithItsLoweredOffset) {
  std::vector<std::pair<size_t, size_t>> b;
  EXPECT_EQ(lower_utf8_with_boundaries("\xC4\xB0" "A\xE2\x84\xAA", b), "i\xCC\x87" "ak");
  const std::vector<std::pair<size_t, size_t>> want = {{0, 0}, {2, 3}, {3, 4}, {6, 5}};
  EXPECT_EQ(b, want);
}

}  // namespace
}  // namespace orvel
