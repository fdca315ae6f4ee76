// README rendering for the repository pages: Markdown in, an HTML fragment
// out, with nothing of the README's own markup or addresses trusted.
//
// The README is parsed as CommonMark with the tables, footnotes,
// strikethrough, task-list and smart-punctuation extensions (no others), and
// the parsed tree is cleaned before it is rendered:
//   - raw HTML, block and inline, is removed: a README never puts markup of
//     its own into a page;
//   - every image becomes a link to the same destination whose text is the
//     image's description, so a page loads no image a README names;
//   - every link destination goes through rewrite_readme_link.
// The renderer is then run on the cleaned tree with its own URL filter off:
// the policy in force is this one, in one place, and its tests see exactly
// what a page shows.
//
// This is the renderer itself, and it runs wherever it is called: the
// pages never call it in the node's own process but through the renderer
// child of readme_renderer.h, whose memory and time limits are what bound
// a README's cost whatever its bytes. The checks here come on top: they
// name the reason a README is shown as plain text when it is plainly too
// costly, and spare the child work it would be killed for. Past any of
// them the README is shown as escaped plain text in a `pre` under a note
// saying why. Before parsing, a scan of the source (scan_readme_source)
// reads the lines as the parser does (a line ends at "\n", "\r\n" or a
// lone "\r") and bounds:
//   - table cells: the table extension pads every row to its header's width,
//     so one 5,000-column header over 10,000 one-cell rows (40 KB) makes 50
//     million cells; each delimiter row ("| --- | :-: |", vertical tabs and
//     form feeds read as spaces) counts its columns times the lines of its
//     block, plus what each of those lines writes;
//   - the widest table row: a row's cost grows with the square of its cells,
//     so one row of 20,000 cells takes seconds;
//   - link references: a 20 KB destination used 12,500 times copies 250 MB;
//     each ']' counts as a use of the longest definition;
//   - nesting: the quotes and list items that open one line ('>' x 100,000
//     is 100,000 nested quotes);
//   - brackets and emphasis marks ('[', '*', '_', '~'): the inline parser's
//     cost grows faster than their number ("![" x 250,000 takes seconds).
// After parsing, the cleaned tree's HTML is estimated (markup per node,
// escaped text, destinations, titles, footnote references with their back
// links); past kReadmeMaxHtmlBytes nothing is rendered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace orvel {

// The most table cells a README's tables may make. A long real table (a
// dozen columns, a thousand rows) makes some ten thousand.
inline constexpr uint64_t kReadmeMaxTableCells = 100'000;
// The most cells one table row may hold.
inline constexpr uint64_t kReadmeMaxRowCells = 128;
// The most HTML a README may render to, estimated after parsing.
inline constexpr uint64_t kReadmeMaxHtmlBytes = uint64_t{8} << 20;
// The most its link references may expand to while it is parsed (each use
// copies its definition), estimated before parsing: generous, since the
// estimate counts every ']' as a use of the longest definition.
inline constexpr uint64_t kReadmeMaxReferenceBytes = uint64_t{32} << 20;
// The most quotes and list items one line may open.
inline constexpr uint64_t kReadmeMaxNesting = 100;
// The most brackets and emphasis marks a README may hold; a long real one
// holds a few thousand.
inline constexpr uint64_t kReadmeMaxDelimiters = 50'000;

// What the scan before parsing finds in a README's source; every figure is
// an upper bound of what the parser would build, saturating.
struct ReadmeSourceCost {
  uint64_t table_cells = 0;      // cells its tables may make
  uint64_t widest_row = 0;       // the most cells one table row may hold
  uint64_t reference_bytes = 0;  // what link references may expand to
  uint64_t nesting = 0;          // the most quotes and list items one line opens
  uint64_t delimiters = 0;       // '[', '*', '_' and '~'
};
ReadmeSourceCost scan_readme_source(std::string_view markdown);

// What relative links resolve against.
struct ReadmeLinkContext {
  std::string_view repository;  // "owner/name", written into links as it is
  // The revision every link of the page carries. Callers pass a revision a
  // route can parse (a name holding '/' cannot be addressed, so such a branch
  // is passed as its commit id); a '/' given here is kept.
  std::string_view revision;
  std::string_view directory;  // the listed directory, '/'-separated; empty at the root
};

// The destination a README link is rendered with:
//   - "" for a scheme other than http, https and mailto, or a destination
//     that starts with ':' (the scheme test ignores case, white space and
//     control characters anywhere in the destination);
//   - unchanged for "", absolute http/https/mailto addresses and destinations
//     starting with '/', '#' or '?';
//   - unchanged for a relative path that leaves the repository root (more
//     ".." than the directory is deep) or names nothing ("."); a segment
//     written "%2e" or "%2e%2e" counts as "." or "..", as a browser reads it;
//   - otherwise "/r/{repository}/blob/{revision}/{path}{suffix}": the path
//     resolved against `directory`, revision and path percent-encoded (the
//     '/' kept; an escape the path already holds, '%' and two hex digits,
//     kept as written rather than encoded again), and the part from the
//     first '#' or '?' on carried over as written.
// "../img/café.png#top" in docs/guide of o/n at main gives
// "/r/o/n/blob/main/docs/img/caf%C3%A9.png#top"; "a%20b.md" at the root
// gives "/r/o/n/blob/main/a%20b.md".
std::string rewrite_readme_link(std::string_view destination, const ReadmeLinkContext& context);

// The README's HTML, or past a bound the reason it is not rendered (the
// text readme_as_plain_text writes after "shown as plain text: "). Invalid
// UTF-8 is replaced with U+FFFD. cmark allocates through its default
// allocator, which the renderer child replaces with a counting one.
Result<std::string, std::string> render_readme_html(std::string_view markdown, const ReadmeLinkContext& context);

// render_readme_html, with a README past a bound as readme_as_plain_text.
std::string render_readme(std::string_view markdown, const ReadmeLinkContext& context);

// The README as escaped plain text in a `pre`, under the note
// "This README is shown as plain text: {why}. Clone the repository to read
// it formatted."
std::string readme_as_plain_text(std::string_view markdown, std::string_view why);

}  // namespace orvel
