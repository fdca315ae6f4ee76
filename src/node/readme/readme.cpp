#include "node/readme/readme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/result.h"
#include "common/utf8.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

// The destination with every white-space and control character removed and
// ASCII letters lower-cased: what the scheme test reads, so "Java\tScript:"
// is still javascript.
std::string compact_destination(std::string_view destination) {
  const std::string text = utf8_valid(destination) ? std::string(destination) : utf8_lossy(destination);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = decode_utf8_at(text, i, cp);
    if (!is_unicode_white_space(cp) && !is_control_code_point(cp)) {
      for (size_t k = i; k < i + n; ++k) {
        char c = text[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
      }
    }
    i += n;
  }
  return out;
}

// The text before the first ':' when that text could be a scheme (it holds
// none of '/', '?', '#'); npos when the destination has no scheme.
size_t scheme_end(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string_view::npos;
  if (text.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return std::string_view::npos;
  return colon;
}

bool scheme_allowed(std::string_view destination) {
  const std::string compact = compact_destination(destination);
  const size_t end = scheme_end(compact);
  if (end == std::string::npos) return true;  // no scheme: a path
  const std::string_view scheme = std::string_view(compact).substr(0, end);
  return scheme == "http" || scheme == "https" || scheme == "mailto";  // "" (a leading ':') fails
}

void split_segments(std::string_view text, std::vector<std::string_view>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Whether text[at] starts an escape: '%' and two hex digits of either case.
bool escape_at(std::string_view text, size_t at) {
  return at + 2 < text.size() && text[at] == '%' && hex_digit_value(static_cast<unsigned char>(text[at + 1])) >= 0 &&
         hex_digit_value(static_cast<unsigned char>(text[at + 2])) >= 0;
}

// A segment as a browser reads it for dot segments: "%2e" (either case) is a
// '.', so "%2e%2e" climbs as ".." does once the escape is kept in the link.
enum class Dots { None, One, Two };
Dots dots_of(std::string_view piece) {
  size_t dots = 0;
  for (size_t i = 0; i < piece.size(); ++dots) {
    if (piece[i] == '.') {
      ++i;
    } else if (escape_at(piece, i) && piece[i + 1] == '2' && (piece[i + 2] == 'e' || piece[i + 2] == 'E')) {
      i += 3;
    } else {
      return Dots::None;
    }
  }
  if (dots == 1) return Dots::One;
  if (dots == 2) return Dots::Two;
  return Dots::None;
}

// A path as the README wrote it, encoded for a link: an escape already
// written ("a%20b.md", the usual way to write a space in a link) stays as it
// stands, since the browser decodes it once and the route once more would
// find no such file; every other byte, a '%' starting no escape included, is
// encoded as percent_encode_path does.
std::string encode_written_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t plain = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < path.size();) {
    if (!escape_at(path, i)) {
      ++i;
      continue;
    }
    out += percent_encode_path(path.substr(plain, i - plain));
    out.append(path.substr(i, 3));
    i += 3;
    plain = i;
  }
  out += percent_encode_path(path.substr(plain));
  return out;
}

}  // namespace

std::string rewrite_readme_link(std::string_view destination, const ReadmeLinkContext& context) {
  if (!scheme_allowed(destination)) return "";
  if (destination.empty() || destination[0] == '/' || destination[0] == '#' || destination[0] == '?') {
    return std::string(destination);
  }
  if (scheme_end(destination) != std::string_view::npos) return std::string(destination);  // absolute

  const size_t cut = destination.find_first_of("#?");
  const std::string_view path = destination.substr(0, cut);
  const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : destination.substr(cut);

  std::vector<std::string_view> stack;
  std::vector<std::string_view> pieces;
  split_segments(context.directory, pieces);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) stack.push_back(piece);
  }
  pieces.clear();
  split_segments(path, pieces);
  for (std::string_view piece : pieces) {
    const Dots dots = dots_of(piece);
    if (piece.empty() || dots == Dots::One) continue;
    if (dots == Dots::Two) {
      if (stack.empty()) return std::string(destination);  // above the repository root
      stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  if (stack.empty()) return std::string(destination);

  std::string joined;
  for (std::string_view piece : stack) {
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  std::string out = "/r/";
  out += context.repository;
  out += "/blob/";
  out += percent_encode_path(context.revision);
  out += '/';
  out += encode_written_path(joined);
  out += suffix;
  return out;
}

namespace {

// Parser options: smart punctuation and footnotes are options of the core
// parser; invalid UTF-8 is replaced rather than passed on.
constexpr int kParseOptions = CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_VALIDATE_UTF8;
// The renderer's own filter stays off: the tree it is given holds no raw
// HTML and only destinations the link policy produced.
constexpr int kRenderOptions = CMARK_OPT_UNSAFE | CMARK_OPT_FOOTNOTES;
// The extensions enabled, and no others (autolinking of bare text and the
// tag filter among them).
constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist"};

void register_extensions_once() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

const char* text_or_empty(const char* s) { return s ? s : ""; }

// Replaces `image` with a link to the rewritten destination that keeps the
// image's title and holds its description.
void image_to_link(cmark_node* image, const ReadmeLinkContext& context) {
  cmark_node* link = cmark_node_new(CMARK_NODE_LINK);
  if (link == nullptr) fatal("cmark node allocation");
  const std::string url = rewrite_readme_link(text_or_empty(cmark_node_get_url(image)), context);
  cmark_node_set_url(link, url.c_str());
  cmark_node_set_title(link, text_or_empty(cmark_node_get_title(image)));
  while (cmark_node* child = cmark_node_first_child(image)) {
    cmark_node_append_child(link, child);  // moves the child
  }
  cmark_node_replace(image, link);
  cmark_node_free(image);  // now childless and unlinked
}

// Cleans the parsed tree in place. The nodes are collected first and changed
// afterwards, so the walk never runs over a node it has replaced; each step
// frees only nodes without children (raw HTML is a leaf, an image has given
// its children away), so the collected pointers stay valid.
void filter_readme_tree(cmark_node* root, const ReadmeLinkContext& context) {
  std::vector<cmark_node*> raw_html, links, images;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        raw_html.push_back(node);
        break;
      case CMARK_NODE_LINK:
        links.push_back(node);
        break;
      case CMARK_NODE_IMAGE:
        images.push_back(node);
        break;
      default:
        break;
    }
  }
  cmark_iter_free(iter);
  for (cmark_node* node : raw_html) {
    cmark_node_unlink(node);
    cmark_node_free(node);
  }
  for (cmark_node* node : links) {
    const std::string url = rewrite_readme_link(text_or_empty(cmark_node_get_url(node)), context);
    cmark_node_set_url(node, url.c_str());
  }
  for (cmark_node* node : images) image_to_link(node, context);
}

}  // namespace

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// A line without its blockquote markers and indentation.
std::string_view without_container_prefix(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  return line.substr(i);
}

// A blank line ends every table and every link reference definition, in a
// blockquote as well. Only spaces and tabs make a line blank: a line of
// vertical tabs or form feeds is text to the parser, and continues a table.
bool is_blank_line(std::string_view line) { return without_container_prefix(line).empty(); }

// The columns of a table's delimiter row ("| --- | :-: |": '|', '-', ':'
// and white space only, at least one '|'), or 0 for any other line.
uint64_t delimiter_columns(std::string_view line) {
  bool pipe = false;
  bool dash = false;  // in the current cell
  uint64_t columns = 0;
  for (char c : without_container_prefix(line)) {
    switch (c) {
      case '|':
        pipe = true;
        if (dash) ++columns;
        dash = false;
        break;
      case '-':
        dash = true;
        break;
      // The table extension reads vertical tabs and form feeds as spaces.
      case ':':
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        break;
      default:
        return 0;
    }
  }
  if (dash) ++columns;
  return pipe ? columns : 0;
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// The quotes and list items the start of a line opens: each '>', and each
// "-", "+", "*" or "1." / "1)" followed by white space.
uint64_t line_nesting(std::string_view line) {
  uint64_t depth = 0;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '>') {
      ++depth;
      ++i;
    } else if (is_space_or_tab(c)) {
      ++i;
    } else if ((c == '-' || c == '+' || c == '*') && i + 1 < line.size() && is_space_or_tab(line[i + 1])) {
      ++depth;
      i += 2;
    } else if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      if (j + 1 >= line.size() || (line[j] != '.' && line[j] != ')') || !is_space_or_tab(line[j + 1])) break;
      ++depth;
      i = j + 2;
    } else {
      break;
    }
  }
  return depth;
}

// The bytes after "]:" on a line that opens a link reference definition
// ("[label]: destination 'title'", after any container markers), or npos.
size_t definition_start(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && std::string_view(" \t>-+*0123456789.)").find(line[i]) != std::string_view::npos) ++i;
  if (i >= line.size() || line[i] != '[') return std::string_view::npos;
  const size_t close = line.find("]:", i);
  return close == std::string_view::npos ? close : close + 2;
}

// What the renderer writes for one node, at most: its markup, and its text,
// destination, title and info string once escaped. An overestimate for
// ordinary Markdown, so that nothing a README can hold renders to more.
constexpr uint64_t kNodeMarkupBytes = 24;
constexpr uint64_t kFootnoteBytes = 256;

uint64_t escaped_size(const char* text) {
  if (text == nullptr) return 0;
  uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        n += 5;  // &amp;
        break;
      case '<':
      case '>':
        n += 4;  // &lt; &gt;
        break;
      case '"':
        n += 6;  // &quot;
        break;
      default:
        n += 1;
    }
  }
  return n;
}

uint64_t url_size(const char* url) {
  if (url == nullptr) return 0;
  uint64_t n = 0;
  for (const char* p = url; *p != '\0'; ++p) n += 3;  // every byte may be percent-encoded
  return n;
}

// The HTML estimate of the whole tree, stopping once past `limit`.
uint64_t estimate_html_bytes(cmark_node* root, uint64_t limit) {
  uint64_t total = 0;
  cmark_iter* iter = cmark_iter_new(root);
  for (cmark_event_type ev; total <= limit && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    total = saturating_add(total, kNodeMarkupBytes);
    // A footnote reference writes its link here and a back link in the notes.
    if (cmark_node_get_type(node) == CMARK_NODE_FOOTNOTE_REFERENCE) total = saturating_add(total, kFootnoteBytes);
    total = saturating_add(total, escaped_size(cmark_node_get_literal(node)));
    total = saturating_add(total, url_size(cmark_node_get_url(node)));
    total = saturating_add(total, escaped_size(cmark_node_get_title(node)));
    total = saturating_add(total, escaped_size(cmark_node_get_fence_info(node)));
  }
  cmark_iter_free(iter);
  return total;
}

// Why the source is too costly to parse, or nothing.
std::optional<std::string> source_too_costly(const ReadmeSourceCost& cost) {
  if (cost.table_cells > kReadmeMaxTableCells) {
    return "its tables would make more than the " + std::to_string(kReadmeMaxTableCells) + " cells a page shows";
  }
  if (cost.widest_row > kReadmeMaxRowCells) {
    return "a table row would hold more than the " + std::to_string(kReadmeMaxRowCells) + " cells a page shows";
  }
  if (cost.reference_bytes > kReadmeMaxReferenceBytes) {
    return "its link references would expand past the " + std::to_string(kReadmeMaxReferenceBytes >> 20) +
           " MiB a page reads";
  }
  if (cost.nesting > kReadmeMaxNesting) {
    return "its quotes and lists nest deeper than the " + std::to_string(kReadmeMaxNesting) + " levels a page shows";
  }
  if (cost.delimiters > kReadmeMaxDelimiters) {
    return "it holds more than the " + std::to_string(kReadmeMaxDelimiters) +
           " brackets and emphasis marks a page parses";
  }
  return std::nullopt;
}

// The lines of `markdown` as the parser reads them: a line ends at "\n",
// "\r\n" or a lone "\r", and the ending is not part of it.
std::vector<std::string_view> parser_lines(std::string_view markdown) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < markdown.size();) {
    size_t end = markdown.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = markdown.size();
    lines.push_back(markdown.substr(start, end - start));
    start = end + (markdown.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return lines;
}

}  // namespace

std::string readme_as_plain_text(std::string_view markdown, std::string_view why) {
  constexpr std::string_view kBefore = "<p class=\"note\">This README is shown as plain text: ";
  constexpr std::string_view kAfter = ". Clone the repository to read it formatted.</p><pre class=\"code\">";
  constexpr std::string_view kEnd = "</pre>";
  const std::string text = escape_html(utf8_valid(markdown) ? std::string(markdown) : utf8_lossy(markdown));
  // Sized once: appending the end to a string already full would double it.
  std::string out;
  out.reserve(kBefore.size() + why.size() + kAfter.size() + text.size() + kEnd.size());
  out += kBefore;
  out += why;
  out += kAfter;
  out += text;
  out += kEnd;
  return out;
}

ReadmeSourceCost scan_readme_source(std::string_view markdown) {
  const std::vector<std::string_view> lines = parser_lines(markdown);
  std::vector<uint64_t> widths(lines.size());  // the cells a line would make as a table row
  for (size_t i = 0; i < lines.size(); ++i) {
    widths[i] = static_cast<uint64_t>(std::count(lines[i].begin(), lines[i].end(), '|')) + 1;
  }

  // Walked from the end, so that the rest of each line's block is known: a
  // delimiter row's table is the line above it and every line after it up
  // to the next blank line, each at least as wide as the delimiter row; a
  // definition may run to the next blank line too.
  ReadmeSourceCost cost;
  uint64_t longest_definition = 0;
  uint64_t rest_lines = 0;   // the lines after this one in its block
  uint64_t rest_widths = 0;  // their widths
  uint64_t rest_widest = 0;  // the widest of them
  uint64_t rest_bytes = 0;   // their bytes up to the next definition, line feeds included
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = lines[i];
    if (is_blank_line(line)) {
      rest_lines = rest_widths = rest_widest = rest_bytes = 0;
      continue;
    }
    cost.nesting = std::max(cost.nesting, line_nesting(line));
    if (const uint64_t columns = delimiter_columns(line); columns != 0) {
      // Every row is padded to the columns, and writes its own cells too.
      const uint64_t header = i > 0 ? widths[i - 1] : 0;
      uint64_t cells = saturating_mul(columns, rest_lines + 1);
      cells = saturating_add(cells, saturating_add(rest_widths, header));
      cost.table_cells = saturating_add(cost.table_cells, cells);
      cost.widest_row = std::max({cost.widest_row, columns, rest_widest, header});
    }
    ++rest_lines;
    rest_widths = saturating_add(rest_widths, widths[i]);
    rest_widest = std::max(rest_widest, widths[i]);
    // A definition's title may run over the lines after it, up to the next
    // definition or blank line.
    if (const size_t start = definition_start(line); start != std::string_view::npos) {
      longest_definition = std::max(longest_definition, saturating_add(line.size() - start, rest_bytes));
      rest_bytes = 0;
    } else {
      rest_bytes = saturating_add(rest_bytes, line.size() + 1);
    }
  }
  cost.reference_bytes = saturating_mul(static_cast<uint64_t>(std::count(markdown.begin(), markdown.end(), ']')),
                                        longest_definition);
  for (char c : markdown) {
    if (c == '[' || c == '*' || c == '_' || c == '~') ++cost.delimiters;
  }
  return cost;
}

Result<std::string, std::string> render_readme_html(std::string_view markdown, const ReadmeLinkContext& context) {
  if (std::optional<std::string> why = source_too_costly(scan_readme_source(markdown))) return Err(std::move(*why));
  register_extensions_once();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kParseOptions));
  if (!parser) fatal("cmark parser allocation");
  for (const char* name : kExtensions) {
    cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
    if (ext == nullptr) fatal("cmark extension registered");
    cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeFree> doc(cmark_parser_finish(parser.get()));
  if (!doc) fatal("cmark document allocation");
  filter_readme_tree(doc.get(), context);
  if (estimate_html_bytes(doc.get(), kReadmeMaxHtmlBytes) > kReadmeMaxHtmlBytes) {
    return Err("rendered, it would pass the " + std::to_string(kReadmeMaxHtmlBytes >> 20) +
               " MiB of HTML a page shows");
  }
  char* html = cmark_render_html(doc.get(), kRenderOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out;
  out.reserve(markdown.size());
  if (html != nullptr) {
    out.append(html);
    cmark_get_default_mem_allocator()->free(html);  // the allocator that made it
  }
  return out;
}

std::string render_readme(std::string_view markdown, const ReadmeLinkContext& context) {
  Result<std::string, std::string> html = render_readme_html(markdown, context);
  if (!html) return readme_as_plain_text(markdown, html.error());
  return std::move(*html);
}

}  // namespace orvel
