// Unicode white space, control characters and lossy decoding of UTF-8 text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace orvel {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  ann  ", "ann"},
      {"\t\r\n\v\fann\n", "ann"},
      {"\xc2\xa0" "ann\xe3\x80\x80", "ann"},        // no-break space, ideographic space
      {"\xe2\x80\x82" "a b\xe2\x80\xa9", "a b"},    // en space, paragraph separator
      {"\xc2\x85" "ann", "ann"},                    // next line
      {"\xe2\x80\x8b" "ann", "\xe2\x80\x8b" "ann"},  // zero-width space is not white space
      {"", ""},
      {" \xc2\xa0 ", ""},
      {"\xff ", "\xff"},  // bytes that are not UTF-8 stay
      {" ab\xe2", "ab\xe2"},      // a truncated last character is neither read past nor removed
      {"\xe2\x80 ab", "\xe2\x80 ab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_unicode_white_space(in), want) << in;
}

TEST(SplitWhiteSpace, PiecesBetweenRunsOfUnicodeWhiteSpace) {
  using Pieces = std::vector<std::string_view>;
  const std::pair<std::string, Pieces> cases[] = {
      {"ann repo write", {"ann", "repo", "write"}},
      {"  \t ann\t\trepo \r", {"ann", "repo"}},
      {"", {}},
      {" \xc2\xa0\xe3\x80\x80 ", {}},
      {"a\xc2\xa0" "b\xe2\x80\x82" "c\xc2\x85" "d", {"a", "b", "c", "d"}},  // no-break, en space, next line
      {"caf\xc3\xa9 \xf0\x9f\x98\x80x", {"caf\xc3\xa9", "\xf0\x9f\x98\x80x"}},  // letters of 2 and 4 bytes
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},  // zero-width space is not white space
      {"a\xc0\xa0" "b", {"a\xc0\xa0" "b"}},            // an overlong space is not one
      {"\xff a\xe2\x80", {"\xff", "a\xe2\x80"}},      // bad and cut-off bytes stay, nothing read past the end
      {"a \xe2\x80", {"a", "\xe2\x80"}},
  };
  for (const auto& [in, want] : cases) {
    // A copy of exactly the text's bytes, so reading past the end is caught.
    const std::unique_ptr<char[]> bytes(new char[in.size()]);
    std::memcpy(bytes.get(), in.data(), in.size());
    EXPECT_EQ(split_unicode_white_space(std::string_view(bytes.get(), in.size())), want) << in;
  }
}

TEST(ControlCharacters, BelowSpaceAndDelToU009F) {
  EXPECT_TRUE(holds_control_character("a\x01"));
  EXPECT_TRUE(holds_control_character("a\x7f"));
  EXPECT_TRUE(holds_control_character("a\xc2\x80"));
  EXPECT_TRUE(holds_control_character("a\xc2\x9f"));
  EXPECT_FALSE(holds_control_character("a\xc2\xa0"));
  EXPECT_FALSE(holds_control_character("caf\xc3\xa9 "));
  EXPECT_FALSE(holds_control_character("a\nb", '\n'));
  EXPECT_TRUE(holds_control_character("a\nb\r", '\n'));
}

TEST(Utf8Lossy, EachIllFormedSubsequenceBecomesOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a" + r + "b"},
      {"a\xe2\x82" "b", "a" + r + "b"},      // a truncated sequence is one replacement
      {"\xed\xa0\x80", r + r + r},           // a surrogate: the lead cannot start it
      {"\xc0\xaf", r + r},                   // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

}  // namespace
}  // namespace orvel
