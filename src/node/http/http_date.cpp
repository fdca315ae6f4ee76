/*
 * Turns Unix seconds into HTTP date text by integer arithmetic, with no locale or time-zone
 * lookup. A moment is clamped, split into days and seconds of the day, and written over a
 * 29-character template. The current-time call reformats only when its thread sees a new second.
 */
#include "node/http/http_date.h"

#include <chrono>

namespace orvel::http {

namespace {

// Starts at Thursday because day 0, 1 January 1970, was one.
constexpr const char* kDayNames[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gregorian civil date of a count of days since 1970-01-01 (Howard Hinnant's
// days_from_civil inverse), valid for the whole int64 range we admit.
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01, so a leap day ends its year; day 0 becomes 719468, then era 4, yoe
  // 369, doy 306: 1 January 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t kMin = -62167219200;
  constexpr std::int64_t kMax = 253402300799;
  if (unix_seconds < kMin) unix_seconds = kMin;
  if (unix_seconds > kMax) unix_seconds = kMax;

  std::int64_t days = unix_seconds / 86400;
  std::int64_t secs = unix_seconds % 86400;
  // Division truncates toward zero, so -1 gives day 0, second -1; this makes it day -1, second
  // 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // Adding 7 keeps days before 1970 within 0..6: day -1 gives 6, Wed.
  const auto weekday = static_cast<unsigned>(((days % 7) + 7) % 7);

  std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
  const char* dn = kDayNames[weekday];
  out[0] = dn[0];
  out[1] = dn[1];
  out[2] = dn[2];
  put2(&out[5], day);
  const char* mn = kMonthNames[month - 1];
  out[8] = mn[0];
  out[9] = mn[1];
  out[10] = mn[2];
  const auto y = static_cast<unsigned>(year);
  put2(&out[12], y / 100);
  put2(&out[14], y % 100);
  const auto s = static_cast<unsigned>(secs);
  put2(&out[17], s / 3600);
  put2(&out[20], s / 60 % 60);
  put2(&out[23], s % 60);
  return out;
}

// The reference is to this thread's own string, which a later call on the thread may overwrite;
// copy it to keep it.
const std::string& http_date_now() {
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != cached_second) {
    cached = format_http_date(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace orvel::http
