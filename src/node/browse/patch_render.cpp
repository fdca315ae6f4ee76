/*
 * Turns numstat records and patch text into the HTML of a diff section, appended to the caller's
 * page. Both render_patch overloads parse the records with read_numstat_block, write the summary
 * and table from the entries, then pass the patch text to render_listing, which classes its lines
 * and pairs removed with added ones. Table rows and file lines are tied by position alone: row k
 * links to the id f{k} given to the k-th "diff --git" line, so records and patch must list the
 * files in the same order.
 */
#include "node/browse/patch_render.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "node/browse/text_lines.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

// One file of the numstat block. `counted` is false when git printed "-" for
// a count (a file it does not count by lines).
struct NumstatEntry {
  // Both counts are views into the text given to read_numstat_block, which must outlive the entry.
  // The path is a copy, because a rename joins two records into one string.
  std::string_view added;
  std::string_view deleted;
  std::string path;
  bool counted = true;
  std::size_t end = 0;  // the offset just past the entry's last record
};

// Admits "-" or plain digits and nothing else; render_table relies on this when it prints the
// counts unescaped.
bool is_count_field(std::string_view f) {
  if (f == "-") return true;
  if (f.empty()) return false;
  for (char c : f)
    if (c < '0' || c > '9') return false;
  return true;
}

// The field as a number, saturating instead of wrapping; "-" is 0.
uint64_t count_value(std::string_view f) {
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as a wrapped value could not be told from a small one. At v =
    // 1844674407370955161 a digit 5 still fits and gives exactly the maximum; a digit 6 lowers the
    // bound to ...160 and saturates.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + digit;
  }
  return v;
}

// Compares with max - b, because a + b itself would already have wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The NUL-terminated record at `pos`, or nothing when no NUL follows.
std::optional<std::string_view> next_record(std::string_view text, std::size_t pos) {
  const std::size_t nul = text.find('\0', pos);
  if (nul == std::string_view::npos) return std::nullopt;
  return text.substr(pos, nul - pos);
}

// Reads the -z numstat block from the front of `text`; returns the offset
// where the patch text begins.
std::size_t read_numstat_block(std::string_view text, std::vector<NumstatEntry>& entries) {
  // pos moves only after a whole entry is stored, so an early return hands back everything from
  // the first unusable record on. In a combined read that text goes to the listing; a read of
  // numstat alone simply runs out of records here.
  std::size_t pos = 0;
  while (true) {
    const auto record = next_record(text, pos);
    if (!record) return pos;
    if (record->empty()) return pos + 1;  // the block's terminator
    const std::size_t tab1 = record->find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : record->find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return pos;
    NumstatEntry e;
    e.added = record->substr(0, tab1);
    e.deleted = record->substr(tab1 + 1, tab2 - tab1 - 1);
    if (!is_count_field(e.added) || !is_count_field(e.deleted)) return pos;
    e.counted = e.added != "-" && e.deleted != "-";
    std::string_view path = record->substr(tab2 + 1);
    // Just past the record's NUL: "3\t1\ta.c" at offset 0 is 7 bytes long, so after is 8.
    std::size_t after = pos + record->size() + 1;
    if (path.empty()) {
      // A rename or copy: the two paths follow as records of their own.
      const auto from = next_record(text, after);
      const auto to = from ? next_record(text, after + from->size() + 1) : std::nullopt;
      if (!from || !to || from->empty() || to->empty()) return pos;
      e.path.assign(*from).append(" => ").append(*to);
      // Skips both paths with their NULs: for "0\t0\t" at offset 0, after is 5, and the paths
      // "old" and "new" move it to 13.
      after += from->size() + 1 + to->size() + 1;
    } else {
      e.path.assign(path);
    }
    e.end = after;
    entries.push_back(std::move(e));
    pos = after;
  }
}

// Byte length of the character starting at s[i]: its lead byte's length
// when that many bytes remain and the rest are continuation bytes, else 1.
std::size_t char_length_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up counts as one, so a scan over
  // broken UTF-8 still advances.
  const std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Byte length of the character ending at s[end - 1], never reaching before
// `floor`.
std::size_t char_length_before(std::string_view s, std::size_t end, std::size_t floor) {
  // Steps back over at most three continuation bytes to a possible lead byte, then checks that its
  // character ends exactly at `end`; if not, the last byte stands alone. `end` must be greater
  // than `floor`.
  std::size_t start = end - 1;
  while (start > floor && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  if (char_length_at(s, start) == end - start) return end - start;
  return 1;
}

// A "--- a/x" file header is excluded here, as "+++ b/x" is below; the listing writes both as
// plain text.
bool is_removed_line(std::string_view line) {
  return !line.empty() && line[0] == '-' && !line.starts_with("---");
}
bool is_added_line(std::string_view line) {
  return !line.empty() && line[0] == '+' && !line.starts_with("+++");
}

void append_number(std::string& page, uint64_t n) { page.append(std::to_string(n)); }

// The change summary: every entry read, "at least" when the read was cut.
void render_summary(std::string& page, const std::vector<NumstatEntry>& entries, bool at_least) {
  uint64_t added = 0;
  uint64_t deleted = 0;
  // A "-" count adds 0, so such a file is in the number of files but adds nothing to the line
  // totals.
  for (const NumstatEntry& e : entries) {
    added = saturating_add(added, count_value(e.added));
    deleted = saturating_add(deleted, count_value(e.deleted));
  }
  page.append("<p class=\"muted\">");
  if (at_least) page.append("at least ");
  append_number(page, entries.size());
  page.append(entries.size() == 1 ? " file changed, " : " files changed, ");
  page.append("<span class=\"plus\">+");
  append_number(page, added);
  page.append("</span> <span class=\"minus\">\u2212");
  append_number(page, deleted);
  page.append("</span></p>");
}

// The table of the first `rows` entries.
void render_table(std::string& page, const std::vector<NumstatEntry>& entries, std::size_t rows) {
  page.append("<table class=\"stat\"><tbody>");
  for (std::size_t j = 0; j < rows && j < entries.size(); ++j) {
    const NumstatEntry& e = entries[j];
    page.append("<tr><td class=\"mono\"><a href=\"#f");
    append_number(page, j);
    page.append("\">").append(escape_html(e.path)).append("</a></td>");
    if (!e.counted) {
      page.append("<td class=\"num muted\" colspan=\"2\">binary</td>");
    } else {
      page.append("<td class=\"num plus\">+").append(e.added).append("</td>");
      page.append("<td class=\"num minus\">\u2212").append(e.deleted).append("</td>");
    }
    page.append("</tr>");
  }
  page.append("</tbody></table>");
}

// 2500 lines read whole with 2000 shown give "500 more lines not shown (2500 in full)". The same
// numbers after a cut give "at least 500 more lines", and a cut with 1200 of 1200 shown says only
// that the rest is missing.
void render_cut_note(std::string& page, std::size_t total, std::size_t shown, PatchReadCut cut,
                     std::string_view hint) {
  page.append("\n<span class=\"muted\">\u2026 ");
  if (cut == PatchReadCut::kWhole) {
    append_number(page, total - shown);
    page.append(" more lines not shown (");
    append_number(page, total);
    page.append(" in full). ");
  } else {
    // Nobody counted the lines past the cut: say only what is known.
    if (total > shown) {
      page.append("at least ");
      append_number(page, total - shown);
      page.append(" more lines not shown (");
    } else {
      page.append("the rest is not shown (");
    }
    page.append(cut == PatchReadCut::kTimeLimit ? "git took longer than this page waits"
                                                 : "the patch is longer than this page reads");
    page.append("). ");
  }
  page.append(escape_html(hint)).append("</span>");
}

}  // namespace

// `cls` is written unescaped, so pass a fixed class name, never text from the repository.
void render_diff_line(std::string& page, std::string_view cls, std::string_view line) {
  page.append("<span class=\"").append(cls).append("\">").append(escape_html(line)).append("</span>\n");
}

// Writes only `line`; the caller calls again with the two swapped for the other side. "-int a =
// 1;" against "+int a = 22;" shares a prefix of 8 bytes and a suffix of 1, so "1" is marked here
// and "22" in the swapped call.
void render_paired_changes(std::string& page, std::string_view cls, std::string_view line,
                           std::string_view counterpart) {
  if (line.empty() || counterpart.empty()) {
    render_diff_line(page, cls, line);
    return;
  }
  const std::string_view l = line.substr(1);
  const std::string_view c = counterpart.substr(1);
  // Common prefix, whole characters at a time.
  std::size_t p = 0;
  while (p < l.size() && p < c.size()) {
    const std::size_t n = char_length_at(l, p);
    // Comparing single bytes would split characters: "é" and "è" share their first byte, and a
    // mark opened between the two bytes would leave broken UTF-8 on both sides.
    if (n != char_length_at(c, p) || l.substr(p, n) != c.substr(p, n)) break;
    p += n;
  }
  // Common suffix of what follows the prefix, so the two never overlap.
  std::size_t s = 0;
  // For "aa" against "aaa" the prefix takes both bytes and leaves no room for a suffix. Without
  // the p in these bounds the same bytes would count twice, and the length of the marked middle
  // would wrap below zero.
  while (p + s < l.size() && p + s < c.size()) {
    const std::size_t n = char_length_before(l, l.size() - s, p);
    if (n != char_length_before(c, c.size() - s, p) || l.substr(l.size() - s - n, n) != c.substr(c.size() - s - n, n))
      break;
    s += n;
  }
  const std::size_t longer = l.size() > c.size() ? l.size() : c.size();
  // p + s == l.size() means the counterpart only has extra text, so there is nothing to mark here.
  // The quarter is tested without division: if the longer line has 11 bytes, 2 shared bytes (8 <
  // 11) give a plain line and 3 (12) give a mark.
  if (p + s == l.size() || 4 * (p + s) < longer) {
    render_diff_line(page, cls, line);
    return;
  }
  page.append("<span class=\"").append(cls).append("\">");
  page.append(escape_html(line.substr(0, 1)));
  // Slice first, escape after: p and s count raw bytes, and escaping changes the lengths.
  page.append(escape_html(l.substr(0, p)));
  page.append("<mark>").append(escape_html(l.substr(p, l.size() - s - p))).append("</mark>");
  page.append(escape_html(l.substr(l.size() - s)));
  page.append("</span>\n");
}

PatchReadCut patch_cut_of(GitCut cut) {
  switch (cut) {
    case GitCut::ByteCap:
      return PatchReadCut::kByteCap;
    case GitCut::TimeLimit:
      return PatchReadCut::kTimeLimit;
    case GitCut::None:
      break;
  }
  return PatchReadCut::kWhole;
}

namespace {

// The `pre` listing of the patch lines of `patch`.
void render_listing(std::string& page, std::string_view patch, std::string_view hint, PatchReadCut cut) {
  if (cut != PatchReadCut::kWhole) {
    // The read stopped mid-stream: the piece after the last line feed may be
    // half a line.
    const std::size_t last_nl = patch.rfind('\n');
    // With no line feed at all, even the first line may be partial, so nothing is listed and only
    // the cut note remains.
    patch = last_nl == std::string_view::npos ? std::string_view() : patch.substr(0, last_nl + 1);
  }
  std::vector<std::string_view> line = split_text_lines(patch);
  std::size_t first = 0;
  while (first < line.size() && line[first].empty()) ++first;
  line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(first));
  // Counted after leading blank lines are removed, so the numbers in the cut note leave them out.
  const std::size_t total = line.size();
  const std::size_t shown = total < kPatchLinesShown ? total : kPatchLinesShown;

  page.append("<pre class=\"code diff\">");
  std::size_t file_index = 0;
  std::size_t i = 0;
  while (i < shown) {
    const std::string_view l = line[i];
    if (l.empty()) {
      page.push_back('\n');
      ++i;
    } else if (is_removed_line(l)) {
      std::size_t removed_end = i;
      while (removed_end < shown && is_removed_line(line[removed_end])) ++removed_end;
      // Both runs stop at `shown`, so a change that straddles the limit may come out with unequal
      // runs and lose its marks.
      std::size_t added_end = removed_end;
      while (added_end < shown && is_added_line(line[added_end])) ++added_end;
      const std::size_t n = removed_end - i;
      if (added_end - removed_end == n) {
        for (std::size_t k = 0; k < n; ++k) render_paired_changes(page, "del", line[i + k], line[removed_end + k]);
        for (std::size_t k = 0; k < n; ++k) render_paired_changes(page, "add", line[removed_end + k], line[i + k]);
      } else {
        for (std::size_t k = i; k < removed_end; ++k) render_diff_line(page, "del", line[k]);
        for (std::size_t k = removed_end; k < added_end; ++k) render_diff_line(page, "add", line[k]);
      }
      i = added_end;
    } else if (is_added_line(l)) {
      // Added lines that do not directly follow a removed run; those that do were consumed with it
      // above.
      render_diff_line(page, "add", l);
      ++i;
    } else if (l[0] == '@') {
      render_diff_line(page, "hunk", l);
      ++i;
    } else if (l.starts_with("diff --git")) {
      // Content lines inside a hunk open with a space or a sign, so file text reading "diff --git"
      // does not match here and cannot shift the ids that the table links to.
      page.append("<span class=\"file\" id=\"f");
      append_number(page, file_index++);
      page.append("\">").append(escape_html(l)).append("</span>\n");
      ++i;
    } else {
      page.append(escape_html(l)).push_back('\n');
      ++i;
    }
  }
  // A cut gets its note even when all the remaining lines fit.
  if (total > shown || cut != PatchReadCut::kWhole) render_cut_note(page, total, shown, cut, hint);
  page.append("</pre>");
}

}  // namespace

// For one combined output: the offset returned by the parser splits it into records and patch.
// Text that does not open with a record gives offset 0 and is listed whole, without summary or
// table.
void render_patch(std::string& page, std::string_view git_output, std::string_view hint, PatchReadCut cut) {
  std::vector<NumstatEntry> entries;
  const std::string_view patch = git_output.substr(read_numstat_block(git_output, entries));
  if (!entries.empty()) {
    render_summary(page, entries, false);
    render_table(page, entries, entries.size());
  }
  render_listing(page, patch, hint, cut);
}

void render_patch(std::string& page, const PatchRead& read, std::string_view hint) {
  std::vector<NumstatEntry> entries;
  read_numstat_block(read.numstat, entries);
  if (!entries.empty()) {
    const bool at_least = read.numstat_cut != PatchReadCut::kWhole;
    render_summary(page, entries, at_least);
    // Ends only grow, so the first entry past table_bytes closes the table. Ten records of 100
    // bytes with table_bytes 500 give 5 rows, and the note below reports 5 more files.
    std::size_t rows = 0;
    while (rows < entries.size() && entries[rows].end <= read.table_bytes) ++rows;
    render_table(page, entries, rows);
    if (rows < entries.size() || at_least) {
      const std::size_t more = entries.size() - rows;
      page.append("<p class=\"muted\">\u2026 ");
      // When the numstat was cut but each entry read has its row, more is 0 and the note gives no
      // number.
      if (more > 0) {
        if (at_least) page.append("at least ");
        append_number(page, more);
        page.append(more == 1 && !at_least ? " more file changed" : " more files changed");
      } else {
        page.append("more files changed");
      }
      page.append(" than this table lists. ").append(escape_html(hint)).append("</p>");
    }
  }
  // The patch has a cut of its own, so a shortened numstat does not put a cut note under a patch
  // that was read whole.
  render_listing(page, read.patch, hint, read.patch_cut);
}

}  // namespace orvel
