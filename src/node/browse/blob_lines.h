// The listing of a text file on the blob page: numbered lines, and each
// committed merge conflict shown as one panel of three panes (base, left,
// right) under a note that the state is committed, not a failure.
//
// A conflict block in the text:
//
//   <<<<<<< ours            opening marker, label "ours"
//   left lines
//   ||||||| parent          base marker (optional; its label is not kept)
//   base lines
//   =======                 separator (trailing white space allowed)
//   right lines
//   >>>>>>> theirs          closing marker, label "theirs"
//
// A marker is seven of its character, alone or followed by a space and the
// label. A block missing its separator or closing marker, or holding another
// opening marker, is no block: its opening line is listed as ordinary text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel {

// Lines that belong to no conflict block; `first_line` counts from 1.
struct PlainRun {
  std::vector<std::string_view> lines;
  std::size_t first_line = 1;
};

// One committed conflict. `base` is absent when the block has no base marker.
struct ConflictBlock {
  std::vector<std::string_view> left;
  std::vector<std::string_view> right;
  std::optional<std::vector<std::string_view>> base;
  std::string_view left_label;
  std::string_view right_label;
  std::size_t marker_line = 1;  // the opening marker's line number
};

using BlobSegment = std::variant<PlainRun, ConflictBlock>;

// Appends the listing of a decoded text: the plain numbered listing when it
// holds no conflict block, else render_blob_lines. Never fails.
void list_blob_text(std::string& page, std::string_view text);

// The text's lines split into plain runs and conflict blocks, in order. The
// segments view the lines' text, which must outlive them.
std::vector<BlobSegment> scan_conflict_blocks(const std::vector<std::string_view>& lines);

// Appends the conflict note and every segment; runs of blank lines between
// blocks are left out.
void render_blob_lines(std::string& page, const std::vector<BlobSegment>& segments);

// Appends one pane: `side_class` is "side-base", "side-left" or
// "side-right"; rows past the side's own lines are empty gap rows.
void render_conflict_side(std::string& page, std::string_view side_class, std::string_view label,
                          const std::vector<std::string_view>& lines, std::size_t rows);

// A byte count as git prints it, shown as "{n} B", "{:.1} KiB" or
// "{:.1} MiB"; text that is not an unsigned 64-bit decimal comes back
// trimmed and otherwise unchanged.
std::string format_byte_size(std::string_view size_text);

}  // namespace orvel
