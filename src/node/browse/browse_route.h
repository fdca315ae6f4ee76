// The typed address of a repository page, and the checks that make one.
//
// parse_browse_route reads a request target (path and query together) and
// gives the page it names, or nothing when the address is no browser page:
//
//   "/", "/index.html", "/r", "/r/"   RepoList (filter from "q")
//   "/reviews"                        ReviewsOwed
//   "/r/team/tools", ".../"           Tree {team/tools, "HEAD", ""}
//   "/r/team/tools/tree/main/src"     Tree {team/tools, "main", "src"}
//   "/r/team/tools/blob/main/a.txt"   Blob
//   "/r/team/tools/commits/main"      Commits
//   "/r/team/tools/commit/<hex>"      Commit (id lower-cased)
//   "/r/team/tools/contribute"        Contribute
//   "/r/team/tools/reviews"           RepoReviews
//   "/r/team/tools/review/a%2Fb"      Review {team/tools, "a/b"}
//   "/r/team/tools/search/main?q=x"   Search
//   "/r/team/tools.git", ".git/"      nothing: the git gateway's
//
// Every check is made on the address alone; whether the repository, the
// revision or the path exists is decided by the pages. Parsing never reports
// why it refused. Every function here is pure and thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node/http/percent_decoding.h"

namespace orvel {

// What a repository search looks in.
enum class SearchScope { FileNames, Code, Commits };

// A repository page address. Every text is owned and valid UTF-8; `repo` is
// "owner/name" with both parts passing check_repo_name_part.
struct BrowseRoute {
  struct RepoList {
    std::string filter;  // the decoded "q" value ('/' kept); empty when absent
    bool operator==(const RepoList&) const = default;
  };
  struct Tree {
    std::string repo, rev, path;  // path: "" at the root; passes check_tree_path
    bool operator==(const Tree&) const = default;
  };
  struct Blob {
    std::string repo, rev, path;  // path never empty
    bool operator==(const Blob&) const = default;
  };
  struct Commits {
    std::string repo, rev;
    bool operator==(const Commits&) const = default;
  };
  struct Commit {
    std::string repo, oid;  // 40 or 64 lower-case hexadecimal digits
    bool operator==(const Commit&) const = default;
  };
  struct Contribute {
    std::string repo;
    bool operator==(const Contribute&) const = default;
  };
  struct RepoReviews {
    std::string repo;
    bool operator==(const RepoReviews&) const = default;
  };
  struct ReviewsOwed {
    bool operator==(const ReviewsOwed&) const = default;
  };
  struct Review {
    std::string repo, id;  // id as decode_review_id gives it; may hold '/'
    bool operator==(const Review&) const = default;
  };
  struct Search {
    std::string repo, rev, query;
    SearchScope scope = SearchScope::FileNames;
    // Why the q that was sent is no term (read_search_term, as /api/search
    // reads it); `query` is then empty.
    std::optional<std::string> query_refused = std::nullopt;
    bool operator==(const Search&) const = default;
  };

  // The variant order is the page's number.
  using Variant = std::variant<RepoList, Tree, Blob, Commits, Commit, Contribute, RepoReviews, ReviewsOwed, Review,
                               Search>;
  Variant page;

  bool operator==(const BrowseRoute&) const = default;
};

// The repository a route names; nothing for RepoList and ReviewsOwed.
std::optional<std::string_view> route_repo(const BrowseRoute& route);

// The page a request target names, or nothing.
std::optional<BrowseRoute> parse_browse_route(std::string_view target);

// Where a browser that opened a clone address is sent: "/team/tools.git"
// (one trailing '/' allowed; the query is not read) gives "/r/team/tools",
// when owner and name pass check_repo_name_part as they stand. Nothing for
// any other target, git's own requests under a clone address included. The
// answer depends on the address alone, never on whether the repository
// exists or who may read it: the page it leads to applies the read rule.
std::optional<std::string> clone_address_page(std::string_view target);

// A route on a node that presents one site repository: the repository list
// becomes that repository's front page, ReviewsOwed stays, and a route naming
// any other repository gives nothing (answered as a missing repository).
std::optional<BrowseRoute> route_for_site_repo(BrowseRoute route, std::string_view site_repo);

// decode_path_segment (node/http/percent_decoding.h) is the node's one strict
// decoder of a path segment or query value.
using http::decode_path_segment;

// Each piece decoded by decode_path_segment; one refusal refuses all.
std::optional<std::vector<std::string>> decode_path_segments(std::span<const std::string_view> pieces);

// A review id from the text after "review/": percent-decoded, UTF-8, 1 to 512
// bytes, no control character and no '\', and no '/'-separated piece that is
// empty, "." or "..".
std::optional<std::string> decode_review_id(std::string_view text);

// An actor's channel from a URL tail (after "/p/", or the raw `channel` query
// value): trailing '/' dropped, at most 128 bytes before decoding, each
// '/'-separated piece decoded by decode_path_segment, joined with '/'.
std::optional<std::string> decode_channel_path(std::string_view tail);

// One piece of a repository name by the node's one set of rules
// (repo_name_piece_ok, common/git_names.h): 1 to 100 bytes of ASCII letters,
// digits, '-', '.' and '_', no leading '.'.
bool check_repo_name_part(std::string_view part);
// A name git could hold (one_level_ref_name_fault, common/git_names.h: no
// leading '-', no "..", no component beginning with '.' or ending in ".lock",
// ...), and for an address 1 to 255 bytes of ASCII letters, digits, '-', '.',
// '/', '_'. Returns the text unchanged.
std::optional<std::string> check_ref_name(std::string_view rev);
// 40 or 64 hexadecimal digits of either case; returned lower-cased.
std::optional<std::string> check_object_id(std::string_view oid);
// "" passes; otherwise at most 4096 bytes, no leading '-', and no piece
// between '/' that is empty, "." or "..".
bool check_tree_path(std::string_view path);
// Whether a route can open the tree or blob page of `path`, a path git
// listed: the link made of it (percent_encode_path) decodes back to it and
// passes check_tree_path. A path beginning with '-', holding a control
// character, or holding U+FFFD (git's text is read lossily, so that may stand
// for bytes that are not UTF-8 and the link would name another path) is shown
// as text, not linked.
bool route_can_open_path(std::string_view path);
// "code" -> Code, "commits" -> Commits, anything else or nothing -> FileNames.
SearchScope parse_search_scope(std::optional<std::string_view> value);

}  // namespace orvel
