/*
 * Finds merge conflict blocks in a text and renders the text as HTML, with each block as base,
 * left and right panes and the rest as numbered lines. list_blob_text runs the whole path: it
 * splits the text, scan_conflict_blocks divides the lines into plain runs and blocks, and
 * render_blob_lines draws them when there is at least one block. The segments hold views into the
 * text, which must outlive them. Lines and labels go through escape_html before they reach the
 * page. format_byte_size stands apart and words a size for display.
 */
#include "node/browse/blob_lines.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "common/utf8.h"
#include "node/browse/text_lines.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

constexpr std::size_t kMarkerWidth = 7;

// Cuts white space at the end only: the two-sided trim finds where the content stops, and the
// leading part of s is kept.
std::string_view trim_end(std::string_view s) {
  const std::string_view both = trim_unicode_white_space(s);
  // An empty result need not point into s, so its address must not enter the subtraction below.
  if (both.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(both.data() - s.data()) + both.size());
}

// The label of a marker line of character `x`, or nothing when the line is
// not such a marker.
std::optional<std::string_view> marker_label(std::string_view line, char x) {
  // For x repeated seven times the label is empty, and with " main" after it the label is main.
  // Eight x, or seven followed directly by a letter, are no marker. Callers must therefore test
  // for presence, not for a non-empty label.
  if (line.size() < kMarkerWidth) return std::nullopt;
  for (std::size_t k = 0; k < kMarkerWidth; ++k)
    if (line[k] != x) return std::nullopt;
  if (line.size() == kMarkerWidth) return std::string_view();
  if (line[kMarkerWidth] != ' ') return std::nullopt;
  return trim_end(line.substr(kMarkerWidth + 1));
}

// Trailing white space is allowed, but leading space or any text after the seven signs makes the
// line ordinary content.
bool is_separator(std::string_view line) { return trim_end(line) == "======="; }

bool blank(std::string_view line) { return trim_unicode_white_space(line).empty(); }

void append_number(std::string& page, std::size_t n) { page.append(std::to_string(n)); }

// The block opening at `open`, or nothing when it is abandoned. On success
// `end` is the closing marker's index.
std::optional<ConflictBlock> read_block(const std::vector<std::string_view>& lines, std::size_t open,
                                        std::size_t& end) {
  // Walks the lines in three states, left, then base if present, then right, and files each
  // content line under the current one.
  ConflictBlock block;
  // The dereference relies on the caller having matched the opening marker on this line.
  block.left_label = *marker_label(lines[open], '<');
  block.marker_line = open + 1;
  bool base_seen = false;
  bool separator_seen = false;
  for (std::size_t j = open + 1; j < lines.size(); ++j) {
    const std::string_view line = lines[j];
    // A second opening marker abandons this block. The caller then keeps the first opener as plain
    // text and resumes on the next line, so the inner block can still be found.
    if (marker_label(line, '<')) return std::nullopt;
    // Only the first such marker before the separator opens the base; later ones are kept as
    // content.
    if (!base_seen && !separator_seen && marker_label(line, '|')) {
      base_seen = true;
      // Creates the base even if no lines follow, so an empty base is drawn as a pane and not as
      // "not recorded".
      block.base.emplace();
      continue;
    }
    // After the first separator, another line of seven equals signs belongs to the right side.
    if (!separator_seen && is_separator(line)) {
      separator_seen = true;
      continue;
    }
    if (const auto label = marker_label(line, '>')) {
      // A closing marker with no separator before it leaves no right side to show, so the block is
      // abandoned.
      if (!separator_seen) return std::nullopt;
      block.right_label = *label;
      end = j;
      return block;
    }
    if (separator_seen) block.right.push_back(line);
    else if (base_seen) block.base->push_back(line);
    else block.left.push_back(line);
  }
  // The text ended before a closing marker; end is left untouched and must not be used.
  return std::nullopt;
}

// The longest pane sets the height: with 1 left, 3 right and 2 base lines all panes get 3 rows and
// stay aligned.
std::size_t pane_rows(const ConflictBlock& b) {
  std::size_t rows = b.left.size() > b.right.size() ? b.left.size() : b.right.size();
  if (b.base && b.base->size() > rows) rows = b.base->size();
  return rows;
}

void render_conflict_block(std::string& page, const ConflictBlock& b) {
  const std::size_t rows = pane_rows(b);
  page.append(
      "<div class=\"conflict\"><div class=\"conflict-head\"><span class=\"mark\">"
      "<svg viewBox=\"0 0 16 16\" width=\"1em\" height=\"1em\" aria-hidden=\"true\" focusable=\"false\">"
      "<path d=\"M7 1h2v5H7z\"/><path d=\"M8 5.5 3.5 10v5h2v-4.2L8 8.3l2.5 2.5V15h2v-5z\"/></svg>"
      " conflict</span><span>line ");
  append_number(page, b.marker_line);
  page.append("</span></div><div class=\"sides\">");
  if (b.base) {
    render_conflict_side(page, "side-base", "base", *b.base, rows);
  } else {
    page.append("<div class=\"side side-base\"><h4>base</h4><pre><span class=\"row\">not recorded</span></pre></div>");
  }
  render_conflict_side(page, "side-left", b.left_label, b.left, rows);
  render_conflict_side(page, "side-right", b.right_label, b.right, rows);
  page.append("</div></div>");
}

void render_numbered_line(std::string& page, std::size_t n, std::string_view line) {
  page.append("<span class=\"ln\">");
  append_number(page, n);
  page.append("</span>").append(escape_html(line)).push_back('\n');
}

}  // namespace

// Each line lands in exactly one segment, in order. When a block is abandoned only its opener is
// consumed here; rereading the rest stays cheap, because a failed read stops at the next opener.
std::vector<BlobSegment> scan_conflict_blocks(const std::vector<std::string_view>& lines) {
  std::vector<BlobSegment> segments;
  PlainRun run;
  std::size_t i = 0;
  while (i < lines.size()) {
    std::size_t end = 0;
    std::optional<ConflictBlock> block;
    if (marker_label(lines[i], '<')) block = read_block(lines, i, end);
    if (!block) {
      // The number is fixed when the run starts and counts from 1 over the whole text, so
      // numbering stays right after a block.
      if (run.lines.empty()) run.first_line = i + 1;
      run.lines.push_back(lines[i]);
      ++i;
      continue;
    }
    if (!run.lines.empty()) segments.emplace_back(std::move(run));
    // The run must be empty again, or the next plain line would not set first_line.
    run = PlainRun{};
    segments.emplace_back(std::move(*block));
    i = end + 1;
  }
  if (!run.lines.empty()) segments.emplace_back(std::move(run));
  return segments;
}

// Writes exactly rows spans, filling with gaps past the last line. The caller must pass at least
// lines.size(), since further lines would be dropped.
void render_conflict_side(std::string& page, std::string_view side_class, std::string_view label,
                          const std::vector<std::string_view>& lines, std::size_t rows) {
  page.append("<div class=\"side ").append(side_class).append("\"><h4>");
  page.append(label.empty() ? std::string("unnamed") : escape_html(label));
  page.append("</h4><pre>");
  for (std::size_t r = 0; r < rows; ++r) {
    if (r < lines.size()) {
      page.append("<span class=\"row has\">").append(escape_html(lines[r])).append("</span>");
    } else {
      page.append("<span class=\"row gap\"></span>");
    }
  }
  page.append("</pre></div>");
}

void render_blob_lines(std::string& page, const std::vector<BlobSegment>& segments) {
  std::size_t blocks = 0;
  // Counted ahead of the rendering because the note with the total comes first on the page.
  for (const BlobSegment& s : segments) blocks += std::holds_alternative<ConflictBlock>(s) ? 1 : 0;
  page.append("<p class=\"note\">");
  append_number(page, blocks);
  page.append(blocks == 1 ? " unresolved conflict" : " unresolved conflicts");
  page.append(
      " in this file. This is a committed state, not a failure: work can be built on top of it, and resolving it "
      "is a later commit that links back to this one.</p>");
  for (const BlobSegment& s : segments) {
    if (const auto* block = std::get_if<ConflictBlock>(&s)) {
      render_conflict_block(page, *block);
      continue;
    }
    const PlainRun& run = std::get<PlainRun>(s);
    bool all_blank = true;
    for (std::string_view line : run.lines) all_blank = all_blank && blank(line);
    // Blank lines between blocks would draw an empty code box. Skipping them does not shift later
    // numbers, as each run carries its own first line.
    if (all_blank) continue;
    page.append("<pre class=\"code\">");
    for (std::size_t k = 0; k < run.lines.size(); ++k) render_numbered_line(page, run.first_line + k, run.lines[k]);
    page.append("</pre>");
  }
}

// One complete block is enough to switch to the segmented view. Markers that never form a block
// stay visible as ordinary numbered lines.
void list_blob_text(std::string& page, std::string_view text) {
  const std::vector<std::string_view> lines = split_text_lines(text);
  const std::vector<BlobSegment> segments = scan_conflict_blocks(lines);
  for (const BlobSegment& s : segments) {
    if (std::holds_alternative<ConflictBlock>(s)) {
      render_blob_lines(page, segments);
      return;
    }
  }
  page.append("<pre class=\"code\">");
  for (std::size_t n = 0; n < lines.size(); ++n) render_numbered_line(page, n + 1, lines[n]);
  page.append("</pre>");
}

// Text that is not a decimal number, or does not fit 64 bits, comes back trimmed but otherwise as
// given: "+2048" gives "2.0 KiB", while "-5" stays "-5".
std::string format_byte_size(std::string_view size_text) {
  const std::string_view t = trim_unicode_white_space(size_text);
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t n = 0;
  bool number = !digits.empty();
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying that n * 10 + d fits: at n = 1844674407370955161 a digit 5 is still
    // accepted and a 6 is not. For a non-digit d is meaningless, but the range tests come first
    // and decide.
    if (c < '0' || c > '9' || n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      number = false;
      break;
    }
    n = n * 10 + d;
  }
  if (!number) return std::string(t);
  if (n < 1024) return std::to_string(n) + " B";
  char buf[48];
  // The unit is chosen before rounding, so 1048575 prints as "1024.0 KiB". MiB is the largest
  // unit, and even the greatest 64-bit value fits the buffer.
  if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

}  // namespace orvel
