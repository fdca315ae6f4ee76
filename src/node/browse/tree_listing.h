// The listing of one directory at one commit, with the newest commit that
// touched each entry, and the table the front and directory pages show.
//
// Last commits come from one history scan over the newest
// kLastCommitScanDepth commits:
//   git log -400 --format=%x01%at%x00%s --name-status --no-renames -z
//       --diff-merges=first-parent <commit>
// Each commit prints "\x01<time>\0<subject>\0" and then a status and a
// path for every change ("\nM\0a.txt\0", then "A\0b\0"). The status in
// front of every path is what tells a path from the next commit's header: a
// path is any bytes but NUL, so one that begins with 0x01 is still a path.
// and then one `git log -1 ... -- <path>` per entry the scan did not reach,
// for at most kMaxLastCommitFollowUps entries in listing order: an old, wide
// directory must not cost hundreds of git runs per view, so past the cap an
// entry's subject and age cells stay empty.
//
// Paths are read NUL-separated (-z), so a name holding '"', a newline or
// bytes beyond ASCII is listed and linked as itself, never in git's quoted
// form; the page runner passes paths as literal pathspecs, so names with
// '*', '?', '[' or a leading ':' get their own last commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/browse/git_runner.h"

namespace orvel {

// How many of the newest commits the one history scan reads.
inline constexpr int kLastCommitScanDepth = 400;
// The most per-entry follow-up runs one listing makes.
inline constexpr size_t kMaxLastCommitFollowUps = 8;

struct ListingEntry {
  std::string path;  // from the repository root, as git gives it after the tab
  bool is_tree = false;
  std::string size_text;  // format_byte_size of git's size column; empty for a tree
};

// The part of the entry's path after its last '/'.
std::string_view listing_entry_name(const ListingEntry& entry);

struct LastCommit {
  int64_t time = 0;  // author time, unix seconds
  std::string subject;
};
// Entry path -> the newest commit found to touch it.
using LastCommitMap = std::map<std::string, LastCommit, std::less<>>;

// The entries of `git ls-tree --long -z` output, sorted: trees first, then
// by path byte by byte. Records that do not have the shape
// "<mode> <type> <id> <size>\t<path>" are skipped.
std::vector<ListingEntry> parse_tree_listing(std::string_view ls_tree_z);

struct TreeListing {
  std::vector<ListingEntry> entries;  // sorted
  // git's answer was cut by the runner's limits: the entries are the whole
  // records read before the cut, and the page says the listing is incomplete.
  bool cut = false;
};

// The directory `dir_path` ("" for the root) of `commit`; git's error text
// when ls-tree fails.
Result<TreeListing, std::string> list_tree_entries(const std::filesystem::path& repo_dir, std::string_view commit,
                                                   std::string_view dir_path, GitLimits limits = {});

// Gives each entry of `listing` that has none yet the first commit of the
// scan output (newest first) that changed it or a path below it. A header
// whose time is not a number makes its paths count for nothing; output of
// another shape ends the reading there. Returns true when every entry has a
// commit.
bool match_history_scan(std::string_view log_z, const std::vector<ListingEntry>& listing, LastCommitMap& found);

// The arguments of the history scan (no path) or of one follow-up (a path),
// with or without --diff-merges=first-parent (an older git rejects it).
std::vector<std::string> last_commit_args(std::string_view commit, const std::optional<std::string_view>& path,
                                          bool first_parent);

// The commit of one follow-up's output "<time>\0<subject>"; nothing when it
// does not have that shape.
std::optional<LastCommit> parse_follow_up(std::string_view output);

// The scan and then the capped follow-ups. Never fails: what git cannot say
// leaves the entry out of the map.
LastCommitMap find_last_commits(const std::filesystem::path& repo_dir, std::string_view commit,
                                const std::vector<ListingEntry>& listing);

enum class ListingForm {
  FrontPage,  // name with the subject below it, age
  Directory,  // name, subject, age, size
};

// Appends <table class="listing">. `link_rev` is the revision the links
// carry; `now` the current unix time, for the age column. The caller writes
// it only for a listing with entries.
void write_listing_table(std::string& page, std::string_view repo, std::string_view link_rev,
                         const std::vector<ListingEntry>& listing, const LastCommitMap& last_commits,
                         ListingForm form, int64_t now);

}  // namespace orvel
