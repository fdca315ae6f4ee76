// HTTP dates in the IMF-fixdate form of HTTP/1.1, the one form a server
// sends in Date headers:
//
//   Sun, 06 Nov 1994 08:49:37 GMT
//
// Always 29 characters: a three-letter day name, a comma, the day of the
// month in two digits, a three-letter month, a four-digit year and the time
// of day in UTC. Years outside 0..9999 are clamped to that range's ends.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::http {

// The IMF-fixdate text of a moment given in seconds since 1970 (UTC).
std::string format_http_date(std::int64_t unix_seconds);

// The IMF-fixdate of the wall clock now; cached per second and per thread.
const std::string& http_date_now();

}  // namespace orvel::http
