// GET /api/search: one repository, or every repository the caller may read,
// searched at one revision, answered as one JSON document (keys sorted):
//
//   {"in":"code","limit":200,"matches":3,"not_searched":0,"query":"todo",
//    "repositories":2,"results":[{"files_cut":[],"matches":[{"line":4,
//    "path":"a.c","text":"// TODO"}],"oid":"<id>","repo":"team/a"},
//    {"matches":[],"oid":null,"repo":"team/b"}],"rev":"HEAD",
//    "time_budget_spent":false,"truncated":false}
//
// `matches` counts every hit found before the limit cut the lists, every
// matching line of a file included; `truncated` is true when some hit was
// not sent (the limit, shared across the repositories in order, a git
// output cut by the runner's limits, or a file holding more matching lines
// than the kSearchLinesPerFile a search keeps of it). A code search's
// results name those files in `files_cut`: [{"path","lines"}], "lines" all
// of the file's matching lines (null when git could not count them);
// `time_budget_spent` is true when a node-wide search stopped starting
// repositories after kSearchTimeBudget, and `not_searched` counts the
// repositories it left out (the other counts cover only those searched).
//
// Errors are {"error": "..."} and a line feed: 400 for a bad parameter (a q
// that was sent but is no text of one line is refused for what it holds,
// not as a missing q), 404
// "no such repository" for a repository that is missing, not visible to the
// caller (unreadable, or another than a site repository), badly named or
// without a HEAD file (one answer for all).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "node/browse/browse_context.h"
#include "node/browse/repo_search.h"

namespace orvel {

// The parameters as the request gives them.
struct SearchApiQuery {
  std::optional<std::string> repo;   // raw, not decoded; "" is present
  std::optional<std::string> rev;    // decoded, '/' kept
  std::optional<std::string> q;      // decoded, '/' kept
  // Why the q that was sent is no search term (it does not decode to text
  // without control characters); q is then absent.
  std::optional<std::string> q_refused;
  std::optional<std::string> in;     // decoded
  std::optional<std::string> limit;  // decoded
};

// The parameters of a request target (path and query).
SearchApiQuery search_api_query(std::string_view target);

// How long a node-wide search may go on starting repositories, and the clock
// it reads (tests move it).
struct SearchTimeBudget {
  std::chrono::milliseconds budget = kSearchTimeBudget;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Status and body. `visible` is the request's repo_visible (browse_context.h):
// a repository it refuses is answered as missing and left out of a node-wide
// search.
std::pair<uint16_t, std::string> handle_search_api(const std::filesystem::path& root, const RepoFilter& visible,
                                                   const SearchApiQuery& query, const SearchTimeBudget& time = {});

// 400 and {"error": message} with a line feed.
std::pair<uint16_t, std::string> search_json_error(std::string_view message);
// 404 and {"error":"no such repository"} with a line feed.
std::pair<uint16_t, std::string> no_such_repository_json();

}  // namespace orvel
