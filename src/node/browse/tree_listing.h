// The listing of one directory at one commit, with the newest commit that
// touched each entry, and the table the front and directory pages show.
//
// An entry's last commit is the newest commit on the first-parent chain of
// the listed commit whose change against its first parent touches the entry
// (a merge counts for what it brought to the branch). That is a pure function
// of (commit id, directory), so the cells of a directory are computed once
// and kept in a SharedResultCache (browse_caches.h) that nothing invalidates.
//
// The cold computation is one walk for the whole directory:
//   git log --first-parent --no-renames --diff-merges=first-parent
//       --format=%x01%H%x00%at%x00%s --name-status -z <commit> [-- <dir>/]
// read as it arrives and stopped as soon as every entry has its commit, or as
// soon as it reaches a commit whose cells for the directory are kept (the
// parent of a commit just pushed, say): the entries not found yet take that
// commit's cells. When, after kWalkBeforeFollowUps commits, at most
// kMaxLastCommitFollowUps entries are still open (old files of a long
// history), the walk stops and each of them gets one
//   git log --first-parent --no-renames -1 --format=%at%x00%s <where the walk stopped> -- <path>
// run side by side; a path-limited walk uses the commit-graph's changed-path
// filters where the repository has them and skips most commits unread.
// `--no-renames`: a rename touches the directory it leaves as well as the one
// it enters.
// Every changed path comes after its status field ("\nM\0a.txt\0", then
// "A\0b\0"), and only a piece where a status or the next commit may stand is
// read as a header: a path is any bytes but NUL, so one that begins with 0x01
// (shaped like a commit header) is still read as a path.
//
// Paths are read NUL-separated (-z), so a name holding '"', a newline or
// bytes beyond ASCII is listed and linked as itself, never in git's quoted
// form; the page runner passes paths as literal pathspecs, so names with
// '*', '?', '[' or a leading ':' get their own last commit.
//
// A listing shows at most kListingShownEntries entries (the first in listing
// order); the page says how many it leaves out, and only the shown entries
// get last commits. Reading a directory through the page's cat-file session
// keeps only those: the tree object is decoded into views of its bytes,
// the first entries are picked out by a partial sort, and only they become
// ListingEntry values (a directory of 100,000 entries costs the page its
// tree's bytes and a small index, not 100,000 strings). The listing of a
// tree larger than kCachedListingTreeBytes is kept in a TreeListingCache,
// keyed by the tree's id: the next view of that directory, at any commit
// that has the same tree, reads nothing but the tree's id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/browse/git_batch_reader.h"
#include "node/browse/git_runner.h"
#include "node/browse/shared_result_cache.h"

namespace orvel {

// The most entries one listing shows.
inline constexpr size_t kListingShownEntries = 1000;
// The walk reads at least this many commits before it hands what is still
// open to follow-ups...
inline constexpr size_t kWalkBeforeFollowUps = 1000;
// ...and it does so only when at most this many entries are open.
inline constexpr size_t kMaxLastCommitFollowUps = 16;
// How many follow-ups of one listing run at once.
inline constexpr size_t kFollowUpsAtOnce = 4;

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

// The names a directory's README may have: the first of them that the
// directory holds as a file is its README.
inline constexpr std::string_view kReadmeNames[] = {"README.md", "README.markdown", "README", "readme.md"};

struct TreeListing {
  // Sorted: every entry of the directory, or its first `keep` when the
  // caller asked for fewer.
  std::vector<ListingEntry> entries;
  size_t total = 0;                    // entries in the directory
  std::optional<ListingEntry> readme;  // its README (kReadmeNames), among all its entries; read by path
  // git's answer was cut by the runner's limits: the entries are the whole
  // records read before the cut, and the page says the listing is incomplete.
  bool cut = false;
  // ...and the limit was the clock: another view may list it whole.
  bool cut_by_time = false;
};

// The README entry of a sorted listing, or nothing.
const ListingEntry* choose_readme(const std::vector<ListingEntry>& listing);

// The directory `dir_path` ("" for the root) of `commit`, its first `keep`
// entries kept; git's error text when ls-tree fails.
Result<TreeListing, std::string> list_tree_entries(const std::filesystem::path& repo_dir, std::string_view commit,
                                                   std::string_view dir_path, GitLimits limits = {},
                                                   size_t keep = SIZE_MAX);

// Listings of large trees, by tree id (see the top of this file).
using TreeListingCache = SharedResultCache<std::optional<TreeListing>>;
inline constexpr size_t kCachedListingTreeBytes = size_t{256} << 10;
inline constexpr size_t kTreeListingCacheBytes = size_t{16} << 20;
size_t tree_listing_bytes(const std::optional<TreeListing>& listing);

// list_tree_entries through a page's cat-file session: the tree object read
// whole and its entries decoded, its first `keep` entries in listing order
// kept, and of those the first `sized` sized (one `info` each). Nothing when
// the session cannot answer, and the caller runs ls-tree instead. A path
// that is not a directory of the commit lists as empty, as ls-tree lists it.
// With a cache, a tree larger than kCachedListingTreeBytes is listed once.
std::optional<TreeListing> list_tree_entries(GitBatchReader& batch, std::string_view commit,
                                             std::string_view dir_path, size_t sized, size_t keep = SIZE_MAX,
                                             TreeListingCache* cache = nullptr);

// One entry of a raw tree object, viewing its bytes.
struct RawTreeEntry {
  std::string_view name;
  std::string_view id;  // the raw id bytes
  bool is_tree = false;
  bool is_submodule = false;
};

// The entries of a raw tree object ("<octal mode> <name>\0<raw id>" each,
// ids of `id_bytes` bytes), in the object's order; nothing when the bytes do
// not have that shape.
std::optional<std::vector<RawTreeEntry>> decode_tree_object(std::string_view bytes, size_t id_bytes);

// What the computation says of each entry of a listing: its last commit, or
// nothing when the walk was cut short before finding one. An entry that is
// not a key was not asked about.
using LastCommitCells = std::map<std::string, std::optional<LastCommit>, std::less<>>;
using LastCommitCache = SharedResultCache<LastCommitCells>;

// The cache key of a directory's cells.
std::string last_commit_key(const std::filesystem::path& repo_dir, std::string_view commit, std::string_view dir_path);

// Reads the walk's output piece by piece as it arrives and gives each entry
// still open the first commit (newest first) that changed it or a path below
// it. A header whose time is not a number makes its paths count for nothing.
class HistoryWalkReader {
 public:
  // Kept cells of the directory at a commit id, or null.
  using KeptCells = std::function<std::shared_ptr<const LastCommitCells>(std::string_view commit)>;
  // `cells` holds what is known already; the entries of `listing` it does
  // not hold are the open ones.
  HistoryWalkReader(const std::vector<ListingEntry>& listing, LastCommitCells& cells, KeptCells kept = nullptr,
                    size_t follow_up_after = SIZE_MAX);

  // False once the walk should stop: nothing is open, or enough commits were
  // read and few enough entries are open for follow-ups.
  bool feed(std::string_view chunk);
  // The output's end: a last piece without its NUL counts too.
  void finish();

  bool done() const { return open_.empty(); }
  const std::set<std::string, std::less<>>& open() const { return open_; }
  // The commit the walk stopped at without reading it (follow-ups start
  // there); empty when it ran to the end or found everything.
  const std::string& stopped_at() const { return stopped_at_; }
  // The output had a shape other than git's; reading stopped there.
  bool malformed() const { return malformed_; }

 private:
  bool piece(std::string_view piece);
  bool header(std::string_view hash);
  bool changed_path(std::string_view path);

  enum class Expect { HeaderOrStatus, Time, Subject, Path };
  std::string prefix_;  // the listed directory followed by '/'; empty at the root
  LastCommitCells& cells_;
  KeptCells kept_;
  size_t follow_up_after_;
  std::set<std::string, std::less<>> open_;
  Expect expect_ = Expect::HeaderOrStatus;
  bool malformed_ = false;
  std::optional<LastCommit> current_;
  size_t commits_ = 0;
  std::string stopped_at_;
  std::string partial_;  // a piece whose NUL has not arrived yet
};

// Convenience over HistoryWalkReader for a whole output; true when every
// entry of the listing has a commit.
bool match_history_scan(std::string_view log_z, const std::vector<ListingEntry>& listing, LastCommitCells& cells);

// The arguments of the walk (no path) or of one follow-up (a path).
std::vector<std::string> last_commit_args(std::string_view commit, std::string_view dir_path,
                                          const std::optional<std::string_view>& follow_up_path);

// The commit of one follow-up's output "<time>\0<subject>"; nothing when it
// does not have that shape.
std::optional<LastCommit> parse_follow_up(std::string_view output);

// The cells of `listing` (entries of the directory `dir_path` at `commit`):
// kept ones from `cache`, else one computation shared by every caller asking
// at once. Never fails: what git cannot say leaves the entry without a
// commit, and such an incomplete answer is not kept.
std::shared_ptr<const LastCommitCells> find_last_commits(const std::filesystem::path& repo_dir,
                                                         std::string_view commit, std::string_view dir_path,
                                                         const std::vector<ListingEntry>& listing,
                                                         LastCommitCache& cache);

// Whether `cells` settle every entry of `listing`: each has its commit, or
// has none because the whole history was read. An answer cut short (the
// walk's time limit, a git run that failed) leaves the entries it did not
// reach out, and the page showing it is not whole.
bool last_commits_whole(const LastCommitCells& cells, const std::vector<ListingEntry>& listing);

// The found commits of `cells`, as write_listing_table takes them.
LastCommitMap found_last_commits(const LastCommitCells& cells);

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
