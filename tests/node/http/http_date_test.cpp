#include "node/http/http_date.h"

#include <gtest/gtest.h>

#include <regex>

namespace orvel::http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},   // the example date of RFC 9110
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day of a year divisible by 400
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},  // last second of a leap day
      {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-86400 * 365, "Wed, 01 Jan 1969 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},      // clamped
  };
  for (const Case& c : cases) EXPECT_EQ(format_http_date(c.seconds), c.text) << c.seconds;
}

TEST(HttpDate, NowHasTheFixedShape) {
  const std::regex shape("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
  EXPECT_TRUE(std::regex_match(http_date_now(), shape)) << http_date_now();
}

}  // namespace
}  // namespace orvel::http
