// The debug form of a text: every byte is shown, and the form is UTF-8
// whatever the text holds.
#include <gtest/gtest.h>

#include "common/debug_string.h"
#include "common/utf8.h"

namespace orvel {
namespace {

TEST(DebugQuoted, ShowsEveryByteAndIsAlwaysUtf8) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"refs/heads/main", "\"refs/heads/main\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // well-formed: as it is
      {"caf\xe8", "\"caf\\x{e8}\""},                         // a stray byte
      {"caf\xe9", "\"caf\\x{e9}\""},                         // another, shown apart
      {"a\xe2\x82z", "\"a\\x{e2}\\x{82}z\""},                // a cut sequence
      {"\xc0\xaf", "\"\\x{c0}\\x{af}\""},                    // an overlong form
      {std::string("a\0b\n\"", 5), "\"a\\0b\\n\\\"\""},
      {"\xc2\x85", "\"\\u{85}\""},                           // a C1 control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(debug_quoted(c.text), c.shown);
    EXPECT_TRUE(utf8_valid(debug_quoted(c.text)));
  }
}

}  // namespace
}  // namespace orvel
