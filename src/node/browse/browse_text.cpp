/*
 * Turns times, counts, bytes and object ids into page text, and reads ids and counts back out of
 * git text. The functions keep no state and need no call order; append_count_span alone builds on
 * another one here, group_thousands. The two parsers return nothing on malformed input instead of
 * a partial value.
 */
#include "node/browse/browse_text.h"

#include <charconv>
#include <limits>

#include "common/utf8.h"
#include "node/pages/page_shell.h"

namespace orvel {

std::string relative_time(int64_t now, int64_t then) {
  if (then > now) return "just now";
  int64_t d = 0;
  // With a future `then` already handled, only a very negative one can overflow; the gap saturates
  // and reads as years.
  if (__builtin_sub_overflow(now, then, &d)) d = std::numeric_limits<int64_t>::max();
  if (d < 120) return "just now";
  const int64_t hours = d / 3600;
  if (hours == 0) return std::to_string(d / 60) + " minutes ago";
  if (hours == 1) return "an hour ago";
  const int64_t days = d / 86400;
  if (days == 0) return std::to_string(hours) + " hours ago";
  if (days == 1) return "yesterday";
  // Each singular phrase takes the range below two units, so plurals start at 2. Months are 30
  // days and years 365: 59 days is "last month", 364 days gives 31449600 / 2592000 = "12 months
  // ago".
  if (d <= 2591999) return std::to_string(days) + " days ago";
  if (d < 5184000) return "last month";
  if (d <= 31535999) return std::to_string(d / 2592000) + " months ago";
  if (d < 63072000) return "last year";
  return std::to_string(d / 31536000) + " years ago";
}

std::string group_thousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: 1000 gets its comma at i = 1, with three left. Without i >
    // 0, 123456 would start with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void append_count_span(std::string& page, uint64_t count, uint64_t shown) {
  // Only `shown` decides; a zero `count` still prints.
  if (shown == 0) return;
  page += " <span class=\"count\">";
  page += group_thousands(count);
  page += "</span>";
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte such as 0xC3 shifts to index 12 and not to a negative one.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> oid_from_hash_text(std::string_view digest_text) {
  if (digest_text.size() < 3 || digest_text[2] != '-') return std::nullopt;
  const std::string_view codec = digest_text.substr(0, 2);
  if (codec != "11" && codec != "12") return std::nullopt;
  std::string oid(digest_text.substr(3));
  // Either codec accepts either length.
  if (oid.size() != 40 && oid.size() != 64) return std::nullopt;
  for (char& c : oid) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return oid;
}

std::string bold_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "<b>";
    out += escape_html(items[i]);
    out += "</b>";
  }
  return out;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // A second sign is refused here, so "+-5" and "++5" give nothing, as does a lone "+".
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Overflow sets ec; trailing text as in "12a" leaves ptr short of end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace orvel
