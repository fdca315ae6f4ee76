/*
 * Parses digits into an integer, refusing a value above the limit before it can overflow.
 */
#include "node/startup/unsigned_decimal.h"

namespace orvel {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without computing it. For "65536" with max 65535, value 6553
    // exceeds (65535 - 6) / 10 = 6552, so it is refused. The first test keeps max - digit from
    // wrapping.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orvel
