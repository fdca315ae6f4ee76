#include "common/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace orvel::json {
namespace {

// A value that is nothing but nested lists, read by recursive decoders the
// way record decoders nest.
Status read_nested(Reader& r) {
  return read_list(r, [](Reader& inner) { return read_nested(inner); });
}

std::string decode_nested(size_t depth) {
  std::string input = std::string(depth, '[') + std::string(depth, ']');
  orvel::Status<std::string> s = decode_whole(input, [](Reader& r) { return read_nested(r); });
  return s ? std::string("decoded") : s.error();
}

TEST(JsonReader, TheHundredAndTwentyEighthLevelIsRefused) {
  EXPECT_EQ(decode_nested(127), "decoded");
  // Refused at the opening bracket of the 128th level, offset 127.
  EXPECT_EQ(decode_nested(128), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(decode_nested(100000), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkippedValuesDoNotCountTowardTheLimit) {
  // One level of record, then a skipped value 200 deep, then another record
  // level 126 deep: the skip left the depth as it found it.
  std::string skipped = std::string(200, '[') + std::string(200, ']');
  std::string input = "[" + skipped + "," + std::string(126, '[') + std::string(126, ']') + "]";
  size_t element = 0;
  orvel::Status<std::string> s = decode_whole(input, [&](Reader& r) {
    return read_list(r, [&](Reader& inner) { return element++ == 0 ? inner.skip_value() : read_nested(inner); });
  });
  EXPECT_TRUE(s) << s.error();
}

}  // namespace
}  // namespace orvel::json
