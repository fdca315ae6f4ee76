// Searching one repository at one commit, three ways at once: file paths,
// file contents and commit messages. Every search is a literal,
// case-insensitive substring search (full Unicode lower-casing, see
// common/unicode_lower.h), never a pattern: "a.b*" finds exactly "a.b*".
//
// The git commands, all through the pages' bounded runner (git_runner.h),
// one after the other, for commit C and term Q:
//   git ls-tree -r -z --name-only C                       paths, NUL-separated
//   git grep -z --no-color -n -I -i -F --max-count=11 -e Q C
//        each hit "C:<path>\0<line>\0<text>\n": a path may hold ':' or '\n';
//        a file's 11th line is not kept, it marks a file holding more
//   git grep -z -c -I -i -F -e Q C -- <each marked path>
//        only when a file holds more: "C:<path>\0<count>\n", its lines counted
//   git log -z -F -i --grep=Q --max-count=201
//        --format=%H%x00%an%x00%at%x00%s%x00%b C
//        five NUL-ended fields a commit (git_records.h): an author name or a
//        subject may hold a tab, 0x1F or a line feed as pushed
//
// The limits the repository searches share (the page and /api/search):
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node/browse/browse_route.h"

namespace orvel {

// At most this many matching lines of one file are kept; a file that holds
// more is named with its count (CodeFileCut).
inline constexpr int kSearchLinesPerFile = 10;
// At most this many commits; one more than kSearchHitsShown, so a reader
// knows the list was longer than what it shows.
inline constexpr int kSearchCommitsFound = 201;
// Rows a search page tab shows, and the largest /api/search limit.
inline constexpr size_t kSearchHitsShown = 200;
// A node-wide /api/search starts no further repository once this much time
// has passed since it began; the answer then says which were left out.
inline constexpr std::chrono::milliseconds kSearchTimeBudget{20'000};
// Each git run of a search is bounded by the runner's kGitRunTimeLimit and
// kGitOutputByteCap; a list whose output was cut is marked `cut`.

struct CodeHit {
  std::string path;
  std::string line;  // as git printed it
  std::string text;  // the rest of the line
};

struct CommitHit {
  std::string oid;
  std::string author;
  std::string time;  // author time, unix seconds as git printed it
  std::string subject;
  std::string body;  // may hold tabs and line feeds
};

// A file with more matching lines than the search keeps of it.
struct CodeFileCut {
  std::string path;
  // All its matching lines; nothing when git could not count them (then it
  // is known only to hold more than kSearchLinesPerFile).
  std::optional<uint64_t> lines;
};

// What one search of one repository found, each list in git's order. A
// list's `cut` flag is set when git's output stopped at the runner's time
// limit or byte cap, so the list holds only what came before.
struct SearchResults {
  std::vector<std::string> files;
  std::vector<CodeHit> code;  // at most kSearchLinesPerFile lines of each file
  std::vector<CommitHit> commits;
  std::vector<CodeFileCut> code_files_cut;  // the files `code` keeps only some lines of, in its order
  bool files_cut = false;
  bool code_cut = false;
  bool commits_cut = false;
};

// The length of the scope's list, and whether git's output was cut under it.
size_t scope_hit_count(const SearchResults& found, SearchScope scope);
bool scope_list_cut(const SearchResults& found, SearchScope scope);
// Everything the scope found: scope_hit_count, and for file contents also the
// lines of each file past those kept (at least one for a file git could not
// count).
uint64_t scope_match_count(const SearchResults& found, SearchScope scope);
// Whether the scope's list leaves out something it found: git's output was
// cut, or (file contents) a file holds more lines than were kept.
bool scope_leaves_out(const SearchResults& found, SearchScope scope);
// "files", "code" or "commits": the scope as /api/search and page links spell it.
std::string_view search_scope_name(SearchScope scope);

// Runs the three searches on `repo_dir` (the bare repository) at `commit`, a
// full commit id from resolve_revision (never a branch name: the contents
// search recognises its hits by that prefix). Never fails: a git run that
// fails (including grep's "no match") gives an empty list.
SearchResults search_repository(const std::filesystem::path& repo_dir, std::string_view commit, std::string_view term);

// The parsers of the three outputs, for tests.
std::vector<std::string> parse_path_hits(std::string_view ls_tree_z, std::string_view term);
std::vector<CodeHit> parse_code_hits(std::string_view grep_z, std::string_view commit);
// Keeps kSearchLinesPerFile lines of each file (git lists a file's lines
// together) and names the files that had more, their counts unknown.
std::vector<CodeFileCut> keep_lines_per_file(std::vector<CodeHit>& hits);
// `git grep -z -c` output: each path with its count of matching lines.
std::vector<std::pair<std::string, uint64_t>> parse_line_counts(std::string_view grep_count_z,
                                                                std::string_view commit);
std::vector<CommitHit> parse_commit_hits(std::string_view log_z);

}  // namespace orvel
