#include "node/readme/readme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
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
  out += percent_encode_path(joined);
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

std::string render_readme(std::string_view markdown, const ReadmeLinkContext& context) {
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
  char* html = cmark_render_html(doc.get(), kRenderOptions, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out;
  out.reserve(markdown.size());
  if (html != nullptr) {
    out.append(html);
    std::free(html);
  }
  return out;
}

}  // namespace orvel
