// The accounts' display names as one page shows them, and a channel name
// rendered with them. One snapshot is taken per page, so a page never shows
// a name half-way through an accounts change.
//
//   display_channel("ops/agent-7", {{"ops", "Operations"}}) -> "Operations/agent-7"
//   display_channel("ops/", {})                            -> "ops/"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvel {

struct DisplayNames {
  uint64_t generation = 0;                   // the accounts store's generation when taken
  std::map<std::string, std::string> names;  // user name -> display name; only users that set one
};

// Each '/'-separated part of `channel` replaced by the display name `names`
// holds for it (exact match), other parts kept; empty parts stay empty. The
// result is plain text: callers escape it.
std::string display_channel(std::string_view channel, const std::map<std::string, std::string>& names);

}  // namespace orvel
