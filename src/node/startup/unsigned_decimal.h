// The one number grammar of the command line and the lock file: an optional
// "+", then one or more decimal digits and nothing else, at most `max`.
//
//   "8417" -> 8417    "+9000" -> 9000    "007" -> 7
//   "", "+", "-1", " 1", "1x", "0x10", "65536" with max 65535 -> nothing
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);

}  // namespace orvel
