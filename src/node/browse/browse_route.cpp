/*
 * Turns a request target into a typed page address using the text alone. The path is cut at '/'
 * while still percent-encoded and decoded afterwards, so an encoded slash never separates pieces.
 * parse_browse_route tries fixed addresses first, then the owner and name, then the tails that
 * directly follow them, and last the kind, revision and path form. The check and decode helpers it
 * calls signal refusal through their return value, which ends the parse with nothing. route_repo
 * and route_for_site_repo work on a finished route, while clone_address_page reads a target by
 * itself and decodes nothing.
 */
#include "node/browse/browse_route.h"

#include <type_traits>

#include "common/git_names.h"
#include "common/utf8.h"
#include "node/browse/search_term.h"
#include "node/http/query_string.h"
#include "node/http/request_paths.h"

namespace orvel {

namespace {

// These limits count bytes, not characters. The first three apply to decoded text, the channel
// limit to the text as sent.
constexpr size_t kMaxRefName = 255;
constexpr size_t kMaxTreePath = 4096;
constexpr size_t kMaxReviewId = 512;
constexpr size_t kMaxChannelTail = 128;

// The ranges are spelled out so the answer does not depend on the locale, and a byte of a
// multi-byte character fails whether char is signed or not.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The pieces of `text` between '/' separators; empty pieces count.
std::vector<std::string_view> split_slashes(std::string_view text) {
  // The pieces borrow from the text, which must outlive them. There is always at least one: ""
  // gives one empty piece, and "a//b" gives "a", "" and "b".
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t slash = text.find('/');
    pieces.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    text.remove_prefix(slash + 1);
  }
}

// No piece between '/' separators is empty, "." or "..".
bool pieces_are_plain(std::string_view text) {
  // A leading, trailing or doubled '/' shows up as an empty piece and fails. So does empty text,
  // which is why check_tree_path accepts the root before calling this.
  for (std::string_view piece : split_slashes(text)) {
    if (piece.empty() || piece == "." || piece == "..") return false;
  }
  return true;
}

// The route's filter or search text: the "q" value with '/' kept, or "".
std::string query_text(std::string_view target) {
  return http::query_text_param(target, "q").value_or(std::string());
}

BrowseRoute repo_list(std::string_view target) { return BrowseRoute{BrowseRoute::RepoList{query_text(target)}}; }

std::string join_slashes(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back('/');
    out += pieces[i];
  }
  return out;
}

}  // namespace

std::optional<std::string_view> route_repo(const BrowseRoute& route) {
  return std::visit(
      [](const auto& page) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(page)>;
        // A page type without a repo member must be listed here, or the other branch does not
        // compile. That branch returns a view into the route, valid only while the route lives
        // unchanged.
        if constexpr (std::is_same_v<T, BrowseRoute::RepoList> || std::is_same_v<T, BrowseRoute::ReviewsOwed>) {
          return std::nullopt;
        } else {
          return std::string_view(page.repo);
        }
      },
      route.page);
}

bool check_repo_name_part(std::string_view part) { return repo_name_piece_ok(part); }

std::optional<std::string> check_ref_name(std::string_view rev) {
  if (rev.empty() || rev.size() > kMaxRefName) return std::nullopt;
  // A value here is a fault, so an empty result means the name passed.
  if (one_level_ref_name_fault(rev)) return std::nullopt;
  for (char c : rev) {
    if (!is_name_char(c) && c != '/') return std::nullopt;
  }
  return std::string(rev);
}

std::optional<std::string> check_object_id(std::string_view oid) {
  // The length must match exactly, so an abbreviated id is refused.
  if (oid.size() != 40 && oid.size() != 64) return std::nullopt;
  std::string out(oid);
  for (char& c : out) {
    if (!is_hex(c)) return std::nullopt;
    // Folding the case makes both spellings of an id compare equal as routes: 'C' is 67, and 67 -
    // 65 + 97 is 99, 'c'.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool check_tree_path(std::string_view path) {
  if (path.empty()) return true;
  // Only the first byte of the whole path is tested for '-': "-x" fails, "src/-x" passes.
  if (path.size() > kMaxTreePath || path.front() == '-') return false;
  return pieces_are_plain(path);
}

bool route_can_open_path(std::string_view path) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  // check_tree_path accepts the empty path, so that is refused separately. U+FFFD is itself valid
  // UTF-8, so utf8_valid cannot catch it and it needs its own search.
  return !path.empty() && check_tree_path(path) && utf8_valid(path) && !holds_control_character(path) &&
         path.find(kReplacement) == std::string_view::npos;
}

SearchScope parse_search_scope(std::optional<std::string_view> value) {
  // An empty optional equals no text and falls through to FileNames. The match is case-sensitive,
  // so "Code" does too.
  if (value == "code") return SearchScope::Code;
  if (value == "commits") return SearchScope::Commits;
  return SearchScope::FileNames;
}

std::optional<std::vector<std::string>> decode_path_segments(std::span<const std::string_view> pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    std::optional<std::string> decoded = decode_path_segment(piece);
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
  }
  return out;
}

std::optional<std::string> decode_review_id(std::string_view text) {
  std::optional<std::string> id = http::percent_decode(text);
  // Decoding comes before the checks so they see the real text: "a%2F..%2Fb" becomes "a/../b" and
  // is refused for its ".." piece.
  if (!id || !utf8_valid(*id)) return std::nullopt;
  if (id->empty() || id->size() > kMaxReviewId) return std::nullopt;
  if (holds_control_character(*id) || id->find('\\') != std::string::npos) return std::nullopt;
  if (!pieces_are_plain(*id)) return std::nullopt;
  return id;
}

std::optional<std::string> decode_channel_path(std::string_view tail) {
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  if (tail.empty() || tail.size() > kMaxChannelTail) return std::nullopt;
  std::vector<std::string_view> pieces = split_slashes(tail);
  std::optional<std::vector<std::string>> decoded = decode_path_segments(pieces);
  if (!decoded) return std::nullopt;
  return join_slashes(*decoded);
}

std::optional<BrowseRoute> parse_browse_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (http::split_git_path(path)) return std::nullopt;
  if (path.empty() || path == "/" || path == "/index.html") return repo_list(target);
  if (path == "/reviews") return BrowseRoute{BrowseRoute::ReviewsOwed{}};
  if (!path.starts_with("/r")) return std::nullopt;

  std::string_view rest = path.substr(2);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return repo_list(target);

  const std::vector<std::string_view> pieces = split_slashes(rest);
  if (pieces.size() < 2) return std::nullopt;
  std::optional<std::string> owner = decode_path_segment(pieces[0]);
  std::optional<std::string> name = decode_path_segment(pieces[1]);
  if (!owner || !name || !check_repo_name_part(*owner) || !check_repo_name_part(*name)) return std::nullopt;
  std::string repo = *owner + "/" + *name;

  // Special tails, recognised only where owner and name stand undecoded.
  const std::string prefix = repo + "/";
  // With "te%61m/tools/reviews" the prefix "team/tools/" does not match, and the three pieces then
  // fall short of the four a kind needs, so there is no page.
  if (rest.starts_with(prefix)) {
    const std::string_view tail = rest.substr(prefix.size());
    if (tail == "reviews") return BrowseRoute{BrowseRoute::RepoReviews{std::move(repo)}};
    if (tail == "contribute") return BrowseRoute{BrowseRoute::Contribute{std::move(repo)}};
    if (tail.starts_with("review/")) {
      // The 7 skips "review/". Plain slashes stay in the id, so "review/a/b" and "review/a%2Fb"
      // name the same review.
      std::optional<std::string> id = decode_review_id(tail.substr(7));
      if (!id) return std::nullopt;
      return BrowseRoute{BrowseRoute::Review{std::move(repo), std::move(*id)}};
    }
  }

  if (pieces.size() < 3 || pieces[2].empty()) return BrowseRoute{BrowseRoute::Tree{std::move(repo), "HEAD", ""}};
  const std::string_view kind = pieces[2];
  if (pieces.size() < 4) return std::nullopt;
  // The revision is exactly one piece: "tree/feature/x" reads as revision "feature" and path "x".
  std::optional<std::string> rev = decode_path_segment(pieces[3]);
  if (!rev) return std::nullopt;
  std::optional<std::vector<std::string>> path_pieces =
      decode_path_segments(std::span<const std::string_view>(pieces).subspan(4));
  if (!path_pieces) return std::nullopt;
  // With only four pieces this is "", the root. "tree/main/src/" is refused, because its last
  // piece is empty.
  std::string tree_path = join_slashes(*path_pieces);

  if (kind == "tree") {
    if (!check_ref_name(*rev) || !check_tree_path(tree_path)) return std::nullopt;
    return BrowseRoute{BrowseRoute::Tree{std::move(repo), std::move(*rev), std::move(tree_path)}};
  }
  if (kind == "blob") {
    if (!check_ref_name(*rev) || tree_path.empty() || !check_tree_path(tree_path)) return std::nullopt;
    return BrowseRoute{BrowseRoute::Blob{std::move(repo), std::move(*rev), std::move(tree_path)}};
  }
  // The remaining kinds take no path, so leftover pieces refuse the address whatever the kind.
  if (!tree_path.empty()) return std::nullopt;
  if (kind == "commits") {
    if (!check_ref_name(*rev)) return std::nullopt;
    return BrowseRoute{BrowseRoute::Commits{std::move(repo), std::move(*rev)}};
  }
  if (kind == "commit") {
    std::optional<std::string> oid = check_object_id(*rev);
    if (!oid) return std::nullopt;
    return BrowseRoute{BrowseRoute::Commit{std::move(repo), std::move(*oid)}};
  }
  if (kind == "search") {
    if (!check_ref_name(*rev)) return std::nullopt;
    std::optional<std::string> scope = http::query_param(target, "in");
    // A refused term still opens the search page, with an empty query and the reason carried
    // along.
    SearchTerm term = read_search_term(target);
    return BrowseRoute{BrowseRoute::Search{std::move(repo), std::move(*rev), std::move(term.term).value_or(""),
                                           parse_search_scope(scope ? std::optional<std::string_view>(*scope)
                                                                    : std::nullopt),
                                           std::move(term.refused)}};
  }
  return std::nullopt;
}

std::optional<std::string> clone_address_page(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.ends_with(".git")) return std::nullopt;
  path.remove_suffix(4);
  // Cutting at the first '/' leaves any further one in the name, where the name check refuses it:
  // "/a/b/c.git" gives the name "b/c".
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  // These checks also refuse '%', so both parts can go into the new address without escaping.
  if (!check_repo_name_part(owner) || !check_repo_name_part(name)) return std::nullopt;
  std::string page = "/r/";
  page += owner;
  page += '/';
  page += name;
  return page;
}

std::optional<BrowseRoute> route_for_site_repo(BrowseRoute route, std::string_view site_repo) {
  if (std::holds_alternative<BrowseRoute::RepoList>(route.page)) {
    return BrowseRoute{BrowseRoute::Tree{std::string(site_repo), "HEAD", ""}};
  }
  std::optional<std::string_view> repo = route_repo(route);
  // RepoList was handled above, so a route without a repository here is ReviewsOwed. The names are
  // compared exactly, case included.
  if (!repo || *repo == site_repo) return route;
  return std::nullopt;
}

}  // namespace orvel
