// Small text functions the repository pages share. Each is pure, returns a
// new text (append_count_span appends to the page given) and cannot fail.
//
//   relative_time(now, now - 7200)            -> "2 hours ago"
//   group_thousands(1234567)                  -> "1,234,567"
//   percent_encode_component("a b/c~")        -> "a%20b%2Fc~"
//   oid_from_hash_text("11-" + 40 hex digits) -> the 40 digits, lower-cased
//   bold_list({"a<b"})                        -> "<b>a&lt;b</b>"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/pages/display_names.h"

namespace orvel {

// "just now", "{n} minutes ago", "an hour ago", "{n} hours ago", "yesterday",
// "{n} days ago", "last month", "{n} months ago", "last year", "{n} years ago".
std::string relative_time(int64_t now, int64_t then);

// Decimal digits with ',' before every group of three from the right.
std::string group_thousands(uint64_t n);

// When `shown` is not zero: ` <span class="count">{group_thousands(count)}</span>`.
void append_count_span(std::string& page, uint64_t count, uint64_t shown);

// Every byte but ASCII letters, digits, '-', '.', '_' and '~' as "%XX" (upper
// case): a query value inside a link.
std::string percent_encode_component(std::string_view text);

// The git object id inside a digest text "11-…" or "12-…" (40 or 64 hex
// digits either case), lower-cased; nothing for any other text.
std::optional<std::string> oid_from_hash_text(std::string_view digest_text);

// Each item escaped inside <b>…</b>, joined with ", ".
std::string bold_list(const std::vector<std::string>& items);

// A count git printed (`rev-list --count` and the like): trimmed, an
// optional leading '+', then decimal digits that fit 64 bits; else nothing.
std::optional<uint64_t> parse_count(std::string_view text);

}  // namespace orvel
