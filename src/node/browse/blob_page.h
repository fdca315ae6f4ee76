// The blob page (render_blob_page is declared in browse_pages.h): one file at
// a revision, named to git as the object "{commit}:{path}".
//
// The page sizes the object first (`cat-file -s`), so a file above
// kBlobDisplayLimit is never read; a smaller one is read whole (`cat-file
// blob`) and shown as numbered lines with its committed conflicts as panels
// (blob_lines.h), unless it looks binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvel {

// The largest file the page shows (512 KiB); one byte more gets a note.
inline constexpr uint64_t kBlobDisplayLimit = 524288;

// How much of a file the binary test looks at.
inline constexpr std::size_t kBinaryProbeBytes = 8000;

// True when any of the first kBinaryProbeBytes bytes is zero.
bool looks_binary(std::string_view bytes);

// `cat-file -s` output read as a size: trimmed, an optional '+', then an
// unsigned 64-bit decimal; anything else reads as 0, so the content read is
// still attempted and the display limit still applies to what it returns.
uint64_t parse_git_size(std::string_view text);

}  // namespace orvel
