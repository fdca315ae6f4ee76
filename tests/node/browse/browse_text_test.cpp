// The text helpers of the repository pages, as tables of inputs and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "node/browse/browse_text.h"

namespace orvel {
namespace {

// Each row pairs an age in seconds with its text, and most rows sit on the two sides of a switch
// between units. Counts round down: 3599 / 60 gives 59 minutes. A month counts as 30 days
// (2592000) and a year as 365 (31536000), so 31535999 still reads "12 months ago" one second
// before "last year".
TEST(BrowseText, RelativeTimeBoundaries) {
  const int64_t now = 1'700'000'000;
  const std::pair<int64_t, std::string> cases[] = {
      {-1, "just now"},  // then is later than now
      {0, "just now"},
      {119, "just now"},
      {120, "2 minutes ago"},
      {3599, "59 minutes ago"},
      {3600, "an hour ago"},
      {7199, "an hour ago"},
      {7200, "2 hours ago"},
      {86399, "23 hours ago"},
      {86400, "yesterday"},
      {172800, "2 days ago"},
      {2591999, "29 days ago"},
      {2592000, "last month"},
      {5184000, "2 months ago"},
      {31535999, "12 months ago"},
      {31536000, "last year"},
      {63072000, "2 years ago"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(relative_time(now, now - d), want) << d;
  // The difference saturates instead of overflowing.
  EXPECT_EQ(relative_time(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()),
            std::to_string(std::numeric_limits<int64_t>::max() / 31536000) + " years ago");
}

TEST(BrowseText, NumbersAndCounts) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0"}, {100, "100"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(group_thousands(n), want);
  std::string page = "x";
  // With 0 as the last argument nothing is appended, whatever the first one is. With 3 the span
  // appears even though the number in it is zero.
  append_count_span(page, 5, 0);
  EXPECT_EQ(page, "x");
  append_count_span(page, 0, 3);
  EXPECT_EQ(page, "x <span class=\"count\">0</span>");
}

TEST(BrowseText, EncodingAndIds) {
  // The slash is encoded too, so the result can only serve as one component, never as a whole
  // path.
  EXPECT_EQ(percent_encode_component("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(percent_encode_component("\u00e9&="), "%C3%A9%26%3D");
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
  // Accepted are the prefixes "11-" and "12-" before 40 hex digits, and 64 digits after "11-"; the
  // result is lower case. A digit short, a non-hex letter or another or absent prefix gives
  // nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"11-" + upper, lower},
      {"12-" + lower, lower},
      {"11-" + lower + lower.substr(0, 24), lower + lower.substr(0, 24)},
      {"13-" + lower, std::nullopt},
      {"1e-" + lower, std::nullopt},
      {"11-" + lower.substr(1), std::nullopt},
      {"111-" + lower, std::nullopt},
      {"11-" + lower.substr(1) + "g", std::nullopt},
      {lower, std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(oid_from_hash_text(text), want) << text;
}

TEST(BrowseText, NamesAndLists) {
  const std::map<std::string, std::string> names = {{"ops", "Operations"}};
  // The lookup goes by whole segments between slashes: "opsx" does not match "ops", unknown
  // segments stay as they are, and empty ones keep their slash.
  EXPECT_EQ(display_channel("ops/agent-7", names), "Operations/agent-7");
  EXPECT_EQ(display_channel("ops/", names), "Operations/");
  EXPECT_EQ(display_channel("/ops", names), "/Operations");
  EXPECT_EQ(display_channel("opsx/ops", names), "opsx/Operations");
  EXPECT_EQ(display_channel("ops/x", {}), "ops/x");
  EXPECT_EQ(bold_list({"a<b"}), "<b>a&lt;b</b>");
  EXPECT_EQ(bold_list({"a", "b"}), "<b>a</b>, <b>b</b>");
  EXPECT_EQ(bold_list({}), "");
}

}  // namespace
}  // namespace orvel
