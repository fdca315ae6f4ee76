// The one line split of every text the repository pages take from git
// (listings, patches, blobs): lines end at "\n", a "\r" directly before the
// "\n" goes with it, and a final "\n" opens no empty last line.
//
//   "a\r\nb\n"  -> {"a", "b"}
//   "a\n\nb"    -> {"a", "", "b"}
//   ""          -> {}
#pragma once

#include <string_view>
#include <vector>

namespace orvel {

// Views into `text`, which must outlive them.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace orvel
