// The repository front page and directory pages (render_tree_page is
// declared in browse_pages.h), and the pieces of them tests look at alone.
//
// The README of a listed directory is the first of README.md,
// README.markdown, README, readme.md (exact names, in that order) that the
// directory holds as a file, rendered when it is at most kReadmeMaxBytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "node/browse/tree_listing.h"

namespace orvel {

inline constexpr size_t kReadmeMaxBytes = 524'288;

}  // namespace orvel
