#include "node/browse/tree_listing.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/utf8.h"
#include "node/browse/blob_lines.h"
#include "node/browse/browse_route.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_ascii_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A signed decimal with at most one leading sign, after trimming.
std::optional<int64_t> parse_time(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Calls `f` with each NUL-terminated piece of `text`; a last piece without
// its NUL is passed too.
template <class F>
void for_each_nul_piece(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    if (!f(text.substr(start, nul - start))) return;
    start = nul + 1;
  }
}

// A cut output up to its last NUL: the piece after it was cut short, and a
// path cut short could name another entry.
std::string_view whole_pieces(std::string_view text) {
  const size_t nul = text.rfind('\0');
  return text.substr(0, nul == std::string_view::npos ? 0 : nul + 1);
}

}  // namespace

std::string_view listing_entry_name(const ListingEntry& entry) {
  const size_t slash = entry.path.rfind('/');
  return slash == std::string::npos ? std::string_view(entry.path) : std::string_view(entry.path).substr(slash + 1);
}

std::vector<ListingEntry> parse_tree_listing(std::string_view ls_tree_z) {
  std::vector<ListingEntry> entries;
  for_each_nul_piece(ls_tree_z, [&](std::string_view record) {
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos || tab + 1 == record.size()) return true;
    const std::vector<std::string_view> fields = split_ascii_space(record.substr(0, tab));
    if (fields.size() < 4) return true;
    ListingEntry entry;
    entry.path = std::string(record.substr(tab + 1));
    entry.is_tree = fields[1] == "tree";
    if (!entry.is_tree) entry.size_text = format_byte_size(fields[3]);
    entries.push_back(std::move(entry));
    return true;
  });
  std::stable_sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
    if (a.is_tree != b.is_tree) return a.is_tree;
    return a.path < b.path;  // byte order: std::char_traits<char> compares as unsigned char
  });
  return entries;
}

Result<TreeListing, std::string> list_tree_entries(const std::filesystem::path& repo_dir, std::string_view commit,
                                                   std::string_view dir_path, GitLimits limits) {
  std::vector<std::string> args = {"ls-tree", "--long", "-z", std::string(commit)};
  if (!dir_path.empty()) {
    args.push_back("--");
    args.push_back(std::string(dir_path) + "/");
  }
  GitTextOutput out = run_git_text(repo_dir, args, limits);
  if (!out) return Err(std::move(out.error()));
  const bool cut = out->cut != GitCut::None;
  return TreeListing{parse_tree_listing(cut ? whole_pieces(out->text) : std::string_view(out->text)), cut};
}

bool match_history_scan(std::string_view log_z, const std::vector<ListingEntry>& listing, LastCommitMap& found) {
  if (listing.empty()) return true;
  // Every entry of one listing lies in the same directory: a changed path
  // counts for the entry named by its first segment below that directory.
  const std::string& first = listing.front().path;
  const size_t slash = first.rfind('/');
  const std::string_view prefix =
      slash == std::string::npos ? std::string_view() : std::string_view(first).substr(0, slash + 1);
  std::set<std::string_view> pending;
  for (const ListingEntry& entry : listing) {
    if (!found.contains(entry.path)) pending.insert(entry.path);
  }
  if (pending.empty()) return true;

  std::optional<LastCommit> current;
  // A changed path; false once every entry has its commit.
  auto changed_path = [&](std::string_view path) {
    if (!current || path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return true;
    const std::string_view rest = path.substr(prefix.size());
    const std::string_view entry_path = path.substr(0, prefix.size() + std::min(rest.find('/'), rest.size()));
    const auto it = pending.find(entry_path);
    if (it == pending.end()) return true;
    found.emplace(std::string(entry_path), *current);
    pending.erase(it);
    return !pending.empty();
  };
  // After a commit's subject come (status, path) pairs until the next
  // header; git puts a line feed before the first status.
  enum class Expect { HeaderOrStatus, Subject, Path };
  Expect expect = Expect::HeaderOrStatus;
  for_each_nul_piece(log_z, [&](std::string_view piece) {
    switch (expect) {
      case Expect::Subject:
        if (current) current->subject = std::string(piece);
        expect = Expect::HeaderOrStatus;
        return true;
      case Expect::Path:
        expect = Expect::HeaderOrStatus;
        return changed_path(piece);
      case Expect::HeaderOrStatus:
        break;
    }
    if (!piece.empty() && piece[0] == '\x01') {
      current.reset();
      if (std::optional<int64_t> time = parse_time(piece.substr(1))) current = LastCommit{*time, {}};
      expect = Expect::Subject;
      return true;
    }
    if (!piece.empty() && piece[0] == '\n') piece.remove_prefix(1);
    if (piece.empty() || piece[0] < 'A' || piece[0] > 'Z') return false;  // not a status: not git's layout
    expect = Expect::Path;
    return true;
  });
  return pending.empty();
}

std::vector<std::string> last_commit_args(std::string_view commit, const std::optional<std::string_view>& path,
                                          bool first_parent) {
  std::vector<std::string> args = {"log"};
  if (path) {
    args.insert(args.end(), {"-1", "--format=%at%x00%s"});
  } else {
    args.insert(args.end(), {"-" + std::to_string(kLastCommitScanDepth), "--format=%x01%at%x00%s", "--name-status",
                             "--no-renames", "-z"});
  }
  if (first_parent) args.push_back("--diff-merges=first-parent");
  args.push_back(std::string(commit));
  if (path) {
    args.push_back("--");
    args.push_back(std::string(*path));
  }
  return args;
}

std::optional<LastCommit> parse_follow_up(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t nul = line.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> time = parse_time(line.substr(0, nul));
  if (!time) return std::nullopt;
  return LastCommit{*time, std::string(line.substr(nul + 1))};
}

LastCommitMap find_last_commits(const std::filesystem::path& repo_dir, std::string_view commit,
                                const std::vector<ListingEntry>& listing) {
  LastCommitMap found;
  if (listing.empty()) return found;
  GitTextOutput scan = run_git_text(repo_dir, last_commit_args(commit, std::nullopt, true));
  if (!scan) scan = run_git_text(repo_dir, last_commit_args(commit, std::nullopt, false));
  if (!scan) return found;
  std::string_view text = scan->text;
  if (scan->cut != GitCut::None) text = whole_pieces(text);
  if (match_history_scan(text, listing, found)) return found;

  size_t follow_ups = 0;
  for (const ListingEntry& entry : listing) {
    if (found.contains(entry.path)) continue;
    if (follow_ups == kMaxLastCommitFollowUps) break;
    ++follow_ups;
    GitTextOutput one = run_git_text(repo_dir, last_commit_args(commit, entry.path, true));
    if (!one) one = run_git_text(repo_dir, last_commit_args(commit, entry.path, false));
    if (!one) continue;
    if (std::optional<LastCommit> last = parse_follow_up(one->text)) found.emplace(entry.path, std::move(*last));
  }
  return found;
}

void write_listing_table(std::string& page, std::string_view repo, std::string_view link_rev,
                         const std::vector<ListingEntry>& listing, const LastCommitMap& last_commits,
                         ListingForm form, int64_t now) {
  const std::string repo_html = escape_html(repo);
  const std::string rev_html = escape_html(link_rev);
  page += "<table class=\"listing\"><tbody>";
  for (const ListingEntry& entry : listing) {
    const auto last = last_commits.find(entry.path);
    const LastCommit* commit = last == last_commits.end() ? nullptr : &last->second;
    // A name no route can open is shown, not linked to a page that would 404.
    const bool linked = route_can_open_path(entry.path);
    page += "<tr><td>";
    if (linked) {
      page += "<a href=\"/r/";
      page += repo_html;
      page += entry.is_tree ? "/tree/" : "/blob/";
      page += rev_html;
      page += '/';
      page += escape_html(percent_encode_path(entry.path));
      page += "\">";
    }
    if (entry.is_tree) page += "<span class=\"muted\">/</span>";
    page += escape_html(listing_entry_name(entry));
    if (linked) page += "</a>";
    if (form == ListingForm::FrontPage) {
      if (commit != nullptr) {
        page += " <span class=\"why muted\">";  // a space, so name and subject never run together
        page += escape_html(commit->subject);
        page += "</span>";
      }
      page += "</td>";
    } else {
      page += "</td><td class=\"subject muted\">";
      if (commit != nullptr) page += escape_html(commit->subject);
      page += "</td>";
    }
    page += "<td class=\"when muted\">";
    if (commit != nullptr) page += relative_time(now, commit->time);
    page += "</td>";
    if (form == ListingForm::Directory) {
      page += "<td class=\"num muted\">";
      page += escape_html(entry.size_text);
      page += "</td>";
    }
    page += "</tr>";
  }
  page += "</tbody></table>";
}

}  // namespace orvel
