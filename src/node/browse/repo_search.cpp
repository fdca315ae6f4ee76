/*
 * Runs git at one commit to search paths, contents and messages, and parses the output into the
 * lists of a SearchResults. Each output passes through whole_records before its parser, so that a
 * run stopped early does not end in half a record. Content hits are then trimmed by
 * keep_lines_per_file, and a second grep counts the files that were trimmed. The scope functions
 * work on the finished results and run no git.
 */
#include "node/browse/repo_search.h"

#include <charconv>
#include <system_error>
#include <unordered_map>

#include "common/unicode_lower.h"
#include "node/browse/git_records.h"
#include "node/browse/git_runner.h"

namespace orvel {

namespace {

// oid, author, time, subject, body.
constexpr size_t kCommitHitFields = 5;

// Output cut mid-stream may end in half a record; keep whole records only
// (those ended by `terminator`).
std::string_view whole_records(const GitText& out, char terminator) {
  if (out.cut == GitCut::None) return out.text;
  const size_t end = out.text.rfind(terminator);
  // The result is a view into out.text, so out must outlive it. A cut "a\0b\0c" gives "a\0b\0"; a
  // cut text with no terminator gives nothing.
  return end == std::string::npos ? std::string_view() : std::string_view(out.text).substr(0, end + 1);
}

// Past this many bytes of paths, the count runs over the whole commit
// instead of naming each file (its output is one short line a file either way).
constexpr size_t kCountPathsBytes = 64 * 1024;

// Counts the matching lines of the files that hold more than a search keeps:
// a second grep, over those files only, that prints one count a file. A file
// git does not count keeps its unknown count.
void count_cut_files(const std::filesystem::path& repo_dir, const std::string& rev, std::string_view term,
                     std::vector<CodeFileCut>& files) {
  // The -e makes git take the next argument as the pattern even when the term starts with a dash,
  // and the closing "--" marks what follows as paths.
  std::vector<std::string> args = {"grep", "-z", "-c", "-I", "-i", "-F", "-e", std::string(term), rev, "--"};
  size_t bytes = 0;
  for (const CodeFileCut& file : files) bytes += file.path.size() + 1;
  if (bytes <= kCountPathsBytes) {
    for (const CodeFileCut& file : files) args.push_back(file.path);
  } else {
    // Drops the "--", as no paths follow it.
    args.pop_back();
  }
  GitTextOutput out = run_git_text(repo_dir, args);
  // A failed run leaves the counts as they were, unknown.
  if (!out) return;
  std::unordered_map<std::string, uint64_t> counts;
  for (auto& [path, n] : parse_line_counts(whole_records(*out, '\n'), rev)) counts.emplace(std::move(path), n);
  for (CodeFileCut& file : files) {
    // A count over the whole commit also brings in files that were not trimmed; looking up from
    // the trimmed files leaves those out.
    if (auto it = counts.find(file.path); it != counts.end()) file.lines = it->second;
  }
}

}  // namespace

std::vector<std::string> parse_path_hits(std::string_view ls_tree_z, std::string_view term) {
  std::vector<std::string> hits;
  const std::string wanted = lower_utf8(term);
  size_t pos = 0;
  while (pos < ls_tree_z.size()) {
    size_t end = ls_tree_z.find('\0', pos);
    if (end == std::string_view::npos) end = ls_tree_z.size();
    const std::string_view path = ls_tree_z.substr(pos, end - pos);
    // The term is looked for in the whole path, directories included. Both sides are lower-cased
    // for the comparison, but the hit keeps the path as git gave it.
    if (!path.empty() && lower_utf8(path).find(wanted) != std::string::npos) hits.emplace_back(path);
    pos = end + 1;
  }
  return hits;
}

std::vector<CodeHit> parse_code_hits(std::string_view grep_z, std::string_view commit) {
  std::vector<CodeHit> hits;
  const std::string prefix = std::string(commit) + ":";
  size_t pos = 0;
  // Each hit: "<commit>:" path '\0' line '\0' text '\n'. The path ends at the
  // NUL (a path never holds one), so a ':' or a line feed inside it stays.
  while (pos < grep_z.size()) {
    std::string_view rest = grep_z.substr(pos);
    // Testing the prefix at each record's start lets the parser find its place again after a line
    // that is no hit.
    if (!rest.starts_with(prefix)) {
      // Not a hit of this commit: skip its line.
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;
      pos += nl + 1;
      continue;
    }
    rest.remove_prefix(prefix.size());
    const size_t path_end = rest.find('\0');
    if (path_end == std::string_view::npos) break;
    const size_t line_end = rest.find('\0', path_end + 1);
    // Offsets here count from after the prefix. In "a.cpp\0" "12\0" "int x\n" the path ends at 5,
    // the line number at 8 and the text at 14. A missing line_end must be tested before adding 1,
    // since npos + 1 wraps to 0 and would search from the start.
    const size_t text_end = line_end == std::string_view::npos ? std::string_view::npos : rest.find('\n', line_end + 1);
    if (line_end == std::string_view::npos || text_end == std::string_view::npos) break;
    hits.push_back(CodeHit{std::string(rest.substr(0, path_end)),
                           std::string(rest.substr(path_end + 1, line_end - path_end - 1)),
                           std::string(rest.substr(line_end + 1, text_end - line_end - 1))});
    // Adds the prefix back, since rest was shortened by it but pos was not, and 1 for the line
    // feed.
    pos += prefix.size() + text_end + 1;
  }
  return hits;
}

std::vector<CodeFileCut> keep_lines_per_file(std::vector<CodeHit>& hits) {
  std::vector<CodeFileCut> cut;
  std::vector<CodeHit> kept;
  kept.reserve(hits.size());
  size_t run = 0;  // lines of the current file so far
  for (size_t i = 0; i < hits.size(); ++i) {
    // Compares with the previous hit, so a file's lines must stand together; a file that came back
    // later would start a new run.
    run = (i > 0 && hits[i].path == hits[i - 1].path) ? run + 1 : 1;
    if (run <= static_cast<size_t>(kSearchLinesPerFile)) {
      // Copies rather than moves: the next round still reads this hit's path through hits[i - 1].
      kept.push_back(hits[i]);
    } else if (run == static_cast<size_t>(kSearchLinesPerFile) + 1) {
      // Testing for exactly one past the limit names a file once, however many more lines follow.
      // With 11 lines, ten are kept and the eleventh adds the entry.
      cut.push_back(CodeFileCut{hits[i].path, std::nullopt});
    }
  }
  hits = std::move(kept);
  return cut;
}

std::vector<std::pair<std::string, uint64_t>> parse_line_counts(std::string_view grep_count_z,
                                                                std::string_view commit) {
  std::vector<std::pair<std::string, uint64_t>> counts;
  const std::string prefix = std::string(commit) + ":";
  size_t pos = 0;
  // Each file: "<commit>:" path '\0' count '\n'.
  while (pos < grep_count_z.size()) {
    std::string_view rest = grep_count_z.substr(pos);
    const size_t path_end = rest.find('\0');
    if (path_end == std::string_view::npos) break;
    const size_t count_end = rest.find('\n', path_end + 1);
    if (count_end == std::string_view::npos) break;
    // Advances before the checks below, so that each continue goes on to the next record and the
    // loop cannot stall.
    pos += count_end + 1;
    if (!rest.starts_with(prefix)) continue;
    const std::string_view digits = rest.substr(path_end + 1, count_end - path_end - 1);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The count must be digits to its end: an empty field, "12x" or a number too large for 64 bits
    // drops the record.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    counts.emplace_back(std::string(rest.substr(prefix.size(), path_end - prefix.size())), n);
  }
  return counts;
}

std::vector<CommitHit> parse_commit_hits(std::string_view log_z) {
  std::vector<CommitHit> hits;
  for (const std::vector<std::string_view>& f : split_nul_records(log_z, kCommitHitFields)) {
    // Copies the fields, which are views into git's output, so the hits can outlive it. The
    // indexes rely on each record holding kCommitHitFields fields.
    hits.push_back(CommitHit{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                             std::string(f[4])});
  }
  return hits;
}

size_t scope_hit_count(const SearchResults& found, SearchScope scope) {
  switch (scope) {
    case SearchScope::FileNames:
      return found.files.size();
    case SearchScope::Code:
      return found.code.size();
    case SearchScope::Commits:
      break;
  }
  return found.commits.size();
}

bool scope_list_cut(const SearchResults& found, SearchScope scope) {
  switch (scope) {
    case SearchScope::FileNames:
      return found.files_cut;
    case SearchScope::Code:
      return found.code_cut;
    case SearchScope::Commits:
      break;
  }
  return found.commits_cut;
}

uint64_t scope_match_count(const SearchResults& found, SearchScope scope) {
  uint64_t n = scope_hit_count(found, scope);
  if (scope != SearchScope::Code) return n;
  for (const CodeFileCut& file : found.code_files_cut) {
    const uint64_t kept = kSearchLinesPerFile;
    // Adds the lines beyond those kept: a file counted at 25 adds 15 to its ten. An unknown count,
    // or one not above the limit, adds 1, because the trimming has already seen one line more.
    // Twelve kept hits with that one trimmed file make 27.
    n += file.lines && *file.lines > kept ? *file.lines - kept : 1;
  }
  return n;
}

bool scope_leaves_out(const SearchResults& found, SearchScope scope) {
  return scope_list_cut(found, scope) || (scope == SearchScope::Code && !found.code_files_cut.empty());
}

std::string_view search_scope_name(SearchScope scope) {
  switch (scope) {
    case SearchScope::FileNames:
      return "files";
    case SearchScope::Code:
      return "code";
    case SearchScope::Commits:
      break;
  }
  return "commits";
}

SearchResults search_repository(const std::filesystem::path& repo_dir, std::string_view commit,
                                std::string_view term) {
  SearchResults results;
  const std::string rev(commit);

  // When a run gives no output object, its list stays empty and its cut flag false, and the next
  // search still runs.
  if (auto paths = run_git_text(repo_dir, {"ls-tree", "-r", "-z", "--name-only", rev})) {
    results.files = parse_path_hits(whole_records(*paths, '\0'), term);
    results.files_cut = paths->cut != GitCut::None;
  }

  // One line past the per-file limit tells a file that holds more.
  if (auto grep = run_git_text(repo_dir, {"grep", "-z", "--no-color", "-n", "-I", "-i", "-F",
                                          "--max-count=" + std::to_string(kSearchLinesPerFile + 1), "-e",
                                          std::string(term), rev})) {
    results.code = parse_code_hits(whole_records(*grep, '\n'), commit);
    results.code_cut = grep->cut != GitCut::None;
    // Until this call results.code may hold one line too many for a file; the call trims it in
    // place.
    results.code_files_cut = keep_lines_per_file(results.code);
  }
  if (!results.code_files_cut.empty()) count_cut_files(repo_dir, rev, term, results.code_files_cut);

  // The term is joined to --grep= in one argument, so a leading dash cannot turn it into an
  // option. With -z each commit ends in a NUL, which closes the body field as %x00 closes the
  // other four.
  if (auto log = run_git_text(repo_dir, {"log", "-z", "-F", "-i", "--grep=" + std::string(term),
                                         "--max-count=" + std::to_string(kSearchCommitsFound),
                                         "--format=%H%x00%an%x00%at%x00%s%x00%b", rev})) {
    results.commits = parse_commit_hits(whole_records(*log, '\0'));
    // Tells only of output the runner cut. Reaching --max-count leaves it false, so a reader has
    // to look at the list's length for that.
    results.commits_cut = log->cut != GitCut::None;
  }
  return results;
}

}  // namespace orvel
