/*
 * Answers a search request with a status and a JSON body. The raw request target becomes a
 * SearchApiQuery, whose values are checked in a fixed order before any repository is searched. The
 * chosen repositories are then walked one after another, each resolved to a commit and searched,
 * with a single hit limit running across all of them. Small helpers turn the kept hits of the
 * chosen scope into JSON, and errors leave through the same serializer as results.
 */
#include "node/browse/search_api.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/utf8.h"
#include "node/browse/browse_context.h"
#include "node/browse/browse_route.h"
#include "node/browse/git_runner.h"
#include "node/browse/search_term.h"
#include "node/http/percent_decoding.h"
#include "node/http/query_string.h"

namespace orvel {

using Json = nlohmann::json;

namespace {

// A whole number as git printed it, or 0 when it is none.
template <typename Int>
Int number_or_zero(std::string_view text) {
  Int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" parses as 12 but stops early, so it gives 0, as does a
  // number too large for Int.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// 1 to kSearchHitsShown: decimal digits, an optional leading '+', nothing else.
std::optional<size_t> parse_limit(std::string_view text) {
  // from_chars accepts no '+', so one is dropped first. "+5" gives 5, while "+" and "++5" fail the
  // digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > kSearchHitsShown) return std::nullopt;
  return static_cast<size_t>(value);
}

// The repository a raw `repo` value names, or nothing (answered 404): one
// raw '/', each half decoded, a valid name part that does not end in ".git"
// (the node serves no such repository: list_repositories skips them too).
std::optional<std::string> single_repo_name(std::string_view raw) {
  // The split comes before decoding, so an encoded slash never separates owner from name:
  // "team%2Fa" holds no raw '/' and names nothing.
  const size_t slash = raw.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<std::string> owner = http::decode_path_segment(raw.substr(0, slash));
  std::optional<std::string> name = http::decode_path_segment(raw.substr(slash + 1));
  if (!owner || !name) return std::nullopt;
  for (const std::string* half : {&*owner, &*name}) {
    if (!check_repo_name_part(*half) || half->ends_with(".git")) return std::nullopt;
  }
  return *owner + "/" + *name;
}

bool has_head_file(const std::filesystem::path& repo_dir) {
  // The error_code overload reports a file system error as false instead of throwing, so an
  // unreadable directory is answered like a missing one.
  std::error_code ec;
  return std::filesystem::is_regular_file(repo_dir / "HEAD", ec);
}

// `shown` is not checked here or in the two functions below; it must not exceed the number of
// hits. handle_search_api passes the smaller of the room left and the hit count.
Json file_matches(const std::vector<std::string>& hits, size_t shown) {
  Json out = Json::array();
  for (size_t i = 0; i < shown; ++i) out.push_back(hits[i]);
  return out;
}

Json code_matches(const std::vector<CodeHit>& hits, size_t shown) {
  Json out = Json::array();
  for (size_t i = 0; i < shown; ++i) {
    out.push_back(Json{{"path", hits[i].path}, {"line", number_or_zero<uint64_t>(hits[i].line)},
                       {"text", hits[i].text}});
  }
  return out;
}

// The time is read as a signed number, so a commit dated before 1970 keeps its negative seconds.
Json commit_matches(const std::vector<CommitHit>& hits, size_t shown) {
  Json out = Json::array();
  for (size_t i = 0; i < shown; ++i) {
    out.push_back(Json{{"oid", hits[i].oid}, {"author", hits[i].author},
                       {"time", number_or_zero<int64_t>(hits[i].time)}, {"subject", hits[i].subject}});
  }
  return out;
}

// The files whose matching lines were not all kept: [{"path", "lines"}],
// "lines" counting all of them (null when git could not count them).
Json files_cut(const std::vector<CodeFileCut>& files) {
  Json out = Json::array();
  for (const CodeFileCut& file : files) {
    // Both arms are spelled as Json because a conditional expression needs one common type, which
    // a number and nullptr do not have.
    out.push_back(Json{{"path", file.path}, {"lines", file.lines ? Json(*file.lines) : Json(nullptr)}});
  }
  return out;
}

// The first `shown` hits of the chosen scope as JSON.
Json scope_matches(const SearchResults& found, SearchScope scope, size_t shown) {
  switch (scope) {
    case SearchScope::FileNames:
      return file_matches(found.files, shown);
    case SearchScope::Code:
      return code_matches(found.code, shown);
    case SearchScope::Commits:
      // Commits leave the switch for the return below it, which gives the function a result on
      // every path.
      break;
  }
  return commit_matches(found.commits, shown);
}

std::pair<uint16_t, std::string> json_answer(uint16_t status, const Json& value) {
  return {status, json_text(value) + "\n"};
}

}  // namespace

SearchApiQuery search_api_query(std::string_view target) {
  SearchApiQuery query;
  // `repo` stays raw because single_repo_name has to find its '/' before decoding the halves.
  query.repo = http::raw_query_value(target, "repo");
  query.rev = http::query_text_param(target, "rev");
  SearchTerm term = read_search_term(target);
  query.q = std::move(term.term);
  query.q_refused = std::move(term.refused);
  query.in = http::query_param(target, "in");
  query.limit = http::query_param(target, "limit");
  return query;
}

std::pair<uint16_t, std::string> search_json_error(std::string_view message) {
  return json_answer(400, Json{{"error", message}});
}

std::pair<uint16_t, std::string> no_such_repository_json() {
  return json_answer(404, Json{{"error", "no such repository"}});
}

std::pair<uint16_t, std::string> handle_search_api(const std::filesystem::path& root, const RepoFilter& visible,
                                                   const SearchApiQuery& query, const SearchTimeBudget& time) {
  // Parameters, each check in turn; the first that fails answers.
  if (query.q_refused) return search_json_error(*query.q_refused);
  // Comes after the refusal test, since a refused term also leaves `q` absent and would be
  // reported as missing.
  if (!query.q) return search_json_error("q is required and cannot be empty");
  SearchScope scope = SearchScope::Code;
  if (query.in) {
    if (*query.in == "files") {
      scope = SearchScope::FileNames;
    } else if (*query.in == "code") {
      scope = SearchScope::Code;
    } else if (*query.in == "commits") {
      scope = SearchScope::Commits;
    } else {
      return search_json_error("in must be one of files, code, commits");
    }
  }
  size_t limit = kSearchHitsShown;
  if (query.limit) {
    std::optional<size_t> parsed = parse_limit(*query.limit);
    if (!parsed) return search_json_error("limit must be a whole number from 1 to 200");
    limit = *parsed;
  }

  // The repositories to search: the one named, or every readable one.
  std::vector<std::string> repos;
  const bool node_wide = !query.repo;
  if (query.repo) {
    std::optional<std::string> name = single_repo_name(*query.repo);
    // Visibility is asked before the disk is touched, and with the decoded name, the same form
    // used for the path.
    if (!name || !visible(*name) || !has_head_file(root / (*name + ".git"))) {
      return no_such_repository_json();
    }
    repos.push_back(std::move(*name));
  } else {
    // Since a node-wide search never carries a rev, the default below makes it read HEAD in every
    // repository.
    if (query.rev) return search_json_error("rev applies to a single repo= and not to a node-wide search");
    repos = list_repositories(root, visible);
  }
  const std::string rev = query.rev.value_or("HEAD");

  // The walk: the limit is shared across the repositories in order; hits
  // past it are still counted.
  const auto started = time.now();
  size_t taken = 0;
  uint64_t total = 0;
  bool truncated = false;
  size_t searched = 0;
  bool budget_spent = false;
  Json results = Json::array();
  for (const std::string& name : repos) {
    // The clock is read only between repositories, so one already started runs to its end and the
    // walk can outlast the budget. With 5 repositories and the budget spent before the third,
    // `searched` is 2 and `not_searched` 3. A named repository is never skipped.
    if (node_wide && time.now() - started >= time.budget) {
      budget_spent = true;
      break;
    }
    ++searched;
    const std::filesystem::path dir = root / (name + ".git");
    auto resolved = resolve_revision(dir, rev);
    if (!resolved) {
      // A repository without this revision still counts as searched and gets an entry with a null
      // oid; it does not fail the request.
      results.push_back(Json{{"repo", name}, {"oid", nullptr}, {"matches", Json::array()}});
      continue;
    }
    const SearchResults found = search_repository(dir, resolved->commit, *query.q);
    const size_t count = scope_hit_count(found, scope);
    // Cannot wrap below zero, since `shown` never exceeds `room`. With a limit of 200 and hits of
    // 150, 80 and 10, the repositories send 150, 50 and 0, and the last is still searched so that
    // `total` covers it.
    const size_t room = limit - taken;
    const size_t shown = std::min(room, count);
    if (room < count || scope_leaves_out(found, scope)) truncated = true;
    Json result = {{"repo", name}, {"oid", resolved->commit}, {"matches", scope_matches(found, scope, shown)}};
    if (scope == SearchScope::Code) result["files_cut"] = files_cut(found.code_files_cut);
    results.push_back(std::move(result));
    // `total` adds every match counted, while `taken` adds only the hits sent; swapping them would
    // break either the reported count or the limit.
    total += scope_match_count(found, scope);
    taken += shown;
  }

  // nlohmann::json keeps object keys sorted, so the order written here does not reach the body.
  Json doc = {{"query", *query.q},
              {"in", search_scope_name(scope)},
              {"rev", rev},
              {"repositories", searched},
              {"matches", total},
              {"limit", limit},
              {"truncated", truncated},
              {"time_budget_spent", budget_spent},
              {"not_searched", repos.size() - searched},
              {"results", std::move(results)}};
  return json_answer(200, doc);
}

}  // namespace orvel
