/*
 * Builds the listing of one directory and finds the last commit that touched each entry, then
 * writes both as a table. A listing comes from one ls-tree run or from a batch session that
 * decodes the raw tree object; both put trees first and look for the readme among all entries
 * read, not just those kept. Last commits come from one streamed first-parent log that
 * HistoryWalkReader matches against the entries still open, borrowing cells cached for older
 * commits, with path-limited runs for a small remainder. Listing and commits are joined by the
 * entry's full path.
 */
#include "node/browse/tree_listing.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "common/utf8.h"
#include "node/browse/blob_lines.h"
#include "node/browse/browse_route.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/pages/page_shell.h"

namespace orvel {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of spaces count as one separator, so the padding ls-tree puts before a size yields no empty
// field.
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
  // from_chars reads a '-' but refuses a '+', so a leading '+' has to go first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Trailing bytes refuse the whole text ("12x" is no time), and so does a value beyond 64 bits.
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
    // A false from `f` ends the walk early. Two NULs in a row pass an empty piece.
    if (!f(text.substr(start, nul - start))) return;
    start = nul + 1;
  }
}

// A cut output up to its last NUL: the piece after it was cut short, and a
// path cut short could name another entry.
std::string_view whole_pieces(std::string_view text) {
  const size_t nul = text.rfind('\0');
  // The NUL itself is kept; with no NUL at all not one piece is whole, and the result is empty.
  return text.substr(0, nul == std::string_view::npos ? 0 : nul + 1);
}

}  // namespace

// The result is a view into entry.path, so it must not outlive the entry or a change to its path.
std::string_view listing_entry_name(const ListingEntry& entry) {
  const size_t slash = entry.path.rfind('/');
  return slash == std::string::npos ? std::string_view(entry.path) : std::string_view(entry.path).substr(slash + 1);
}

// Each record reads "<mode> <type> <id> <size>\t<path>". The split is at the first tab, since with
// -z a path is not quoted and may hold tabs of its own. A record without a path or with fewer than
// four fields is skipped, and the rest of the listing still counts.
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
  // Git's own order mixes trees and files, so the listing is sorted again here.
  std::stable_sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
    if (a.is_tree != b.is_tree) return a.is_tree;
    return a.path < b.path;  // byte order: std::char_traits<char> compares as unsigned char
  });
  return entries;
}

namespace {

// The first entry that is a file named as kReadmeNames asks, in its order;
// `name_of` gives an entry's name.
template <class Entry, class NameOf>
const Entry* find_readme(const std::vector<Entry>& entries, NameOf name_of) {
  // The names are the outer loop, so an earlier name in kReadmeNames wins even when a later one
  // comes first in the listing.
  for (std::string_view name : kReadmeNames) {
    for (const Entry& entry : entries) {
      if (!entry.is_tree && name_of(entry) == name) return &entry;
    }
  }
  return nullptr;
}

}  // namespace

// Returns a pointer into `listing`, or null when no file has a readme name; it dangles once the
// vector changes.
const ListingEntry* choose_readme(const std::vector<ListingEntry>& listing) {
  return find_readme(listing, [](const ListingEntry& e) { return listing_entry_name(e); });
}

namespace {

// Fills total and readme from the whole sorted listing, then keeps its
// first `keep` entries.
void keep_first_entries(TreeListing& listing, size_t keep) {
  // Both are taken before the cut: the readme may lie beyond the first `keep` entries, and it is
  // copied because the erase would leave the pointer dangling.
  listing.total = listing.entries.size();
  if (const ListingEntry* readme = choose_readme(listing.entries)) listing.readme = *readme;
  if (listing.entries.size() > keep) {
    listing.entries.erase(listing.entries.begin() + static_cast<std::ptrdiff_t>(keep), listing.entries.end());
    listing.entries.shrink_to_fit();
  }
}

// Listing order: trees first, then by name byte by byte (every entry shares
// the directory's prefix, so this is the order of their paths).
bool listed_before(const RawTreeEntry& a, const RawTreeEntry& b) {
  if (a.is_tree != b.is_tree) return a.is_tree;
  return a.name < b.name;  // std::char_traits<char> compares as unsigned char
}

// The listing of the tree object `oid` of `size` bytes, read and decoded
// through the session; nothing when the session cannot answer.
std::optional<TreeListing> read_tree_listing(GitBatchReader& batch, const std::string& oid, uint64_t size,
                                             std::string_view dir_path, size_t sized, size_t keep,
                                             size_t id_bytes) {
  if (size > kGitOutputByteCap) return std::nullopt;  // ls-tree says how far it got
  Result<std::optional<GitObject>, std::string> tree = batch.contents(oid, kGitOutputByteCap);
  // A failed session, an absent object and one over the cap all end the same way: no listing,
  // rather than a partial one.
  if (!tree || !*tree || (*tree)->too_large) return std::nullopt;
  std::optional<std::vector<RawTreeEntry>> raw = decode_tree_object((*tree)->bytes, id_bytes);
  if (!raw) return std::nullopt;
  const size_t kept = std::min(keep, raw->size());
  // Only the first `kept` entries need their order; with keep 100 and 5000 entries, the other 4900
  // stay unsorted and are never read by position.
  if (kept < raw->size()) {
    std::partial_sort(raw->begin(), raw->begin() + static_cast<std::ptrdiff_t>(kept), raw->end(), listed_before);
  } else {
    std::sort(raw->begin(), raw->end(), listed_before);
  }
  const std::string prefix = dir_path.empty() ? std::string() : std::string(dir_path) + "/";
  auto to_entry = [&](const RawTreeEntry& e) {
    ListingEntry entry;
    entry.path = prefix;
    entry.path += e.name;
    entry.is_tree = e.is_tree;
    if (e.is_submodule) entry.size_text = "-";  // a submodule: git gives no size
    return entry;
  };
  TreeListing listing;
  listing.total = raw->size();
  // Searches the unsorted tail too, so a readme outside the kept entries is still found. This copy
  // carries no file size.
  if (const RawTreeEntry* readme = find_readme(*raw, [](const RawTreeEntry& e) { return e.name; })) {
    listing.readme = to_entry(*readme);
  }
  listing.entries.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const RawTreeEntry& e = (*raw)[i];
    ListingEntry entry = to_entry(e);
    // Each size costs a request to the session, so only the first `sized` entries get one and
    // later files keep an empty size_text. A submodule already has its "-": its id names a commit
    // of another repository.
    if (i < sized && !entry.is_tree && entry.size_text.empty()) {
      Result<std::optional<GitObjectInfo>, std::string> blob = batch.info(hex_lower(e.id));
      // One blob without an answer gives up the whole listing, so an entry within `sized` never
      // appears with its size silently left out.
      if (!blob || !*blob) return std::nullopt;
      entry.size_text = format_byte_size(std::to_string((*blob)->size));
    }
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace

Result<TreeListing, std::string> list_tree_entries(const std::filesystem::path& repo_dir, std::string_view commit,
                                                   std::string_view dir_path, GitLimits limits, size_t keep) {
  // With -z records end in NUL and paths arrive unquoted; --long adds the size field that
  // parse_tree_listing requires.
  std::vector<std::string> args = {"ls-tree", "--long", "-z", std::string(commit)};
  if (!dir_path.empty()) {
    args.push_back("--");
    // The trailing '/' asks for what the directory holds; without it ls-tree would print the one
    // entry of the directory itself.
    args.push_back(std::string(dir_path) + "/");
  }
  GitTextOutput out = run_git_text(repo_dir, args, limits);
  if (!out) return Err(std::move(out.error()));
  const bool cut = out->cut != GitCut::None;
  // The total starts at 0 and the readme empty; keep_first_entries fills both. After a cut, the
  // total counts only the entries that were read.
  TreeListing listing{parse_tree_listing(cut ? whole_pieces(out->text) : std::string_view(out->text)), 0, {}, cut};
  listing.cut_by_time = out->cut == GitCut::TimeLimit;
  keep_first_entries(listing, keep);
  return listing;
}

// An entry is "<mode> <name>", a NUL, then id_bytes of raw id. The id may itself hold spaces and
// NULs, so it is stepped over by length, never searched. For "100644 a.txt" with a 20-byte id,
// space is 6, nul is 12 and the next entry starts at 33.
std::optional<std::vector<RawTreeEntry>> decode_tree_object(std::string_view bytes, size_t id_bytes) {
  std::vector<RawTreeEntry> out;
  while (!bytes.empty()) {
    const size_t space = bytes.find(' ');
    const size_t nul = bytes.find('\0');
    // An empty mode, an empty name or an id that runs past the end refuses the whole object: once
    // one boundary is off, none after it can be found.
    if (space == std::string_view::npos || nul == std::string_view::npos || space > nul || space == 0 ||
        nul == space + 1 || bytes.size() < nul + 1 + id_bytes) {
      return std::nullopt;
    }
    const std::string_view mode = bytes.substr(0, space);
    RawTreeEntry entry;
    entry.name = bytes.substr(space + 1, nul - space - 1);
    entry.id = bytes.substr(nul + 1, id_bytes);
    // Git writes the mode of a tree without a leading zero; the padded form is accepted as well.
    entry.is_tree = mode == "40000" || mode == "040000";
    entry.is_submodule = mode == "160000";
    out.push_back(entry);
    bytes.remove_prefix(nul + 1 + id_bytes);
  }
  return out;
}

// The cost of a listing in bytes, taken from string capacities because that is the memory they
// hold. An absent listing still costs the optional itself.
size_t tree_listing_bytes(const std::optional<TreeListing>& listing) {
  size_t bytes = sizeof(std::optional<TreeListing>);
  if (!listing) return bytes;
  auto entry_bytes = [](const ListingEntry& e) { return sizeof(ListingEntry) + e.path.capacity() + e.size_text.capacity(); };
  for (const ListingEntry& e : listing->entries) bytes += entry_bytes(e);
  if (listing->readme) bytes += entry_bytes(*listing->readme);
  return bytes;
}

// Nothing means the session could not answer; an empty listing means it did, and no directory is
// there.
std::optional<TreeListing> list_tree_entries(GitBatchReader& batch, std::string_view commit,
                                             std::string_view dir_path, size_t sized, size_t keep,
                                             TreeListingCache* cache) {
  // Only a full hex id is taken: 40 digits (SHA-1) or 64 (SHA-256). Half that length is the size
  // of the raw ids in the tree, 20 or 32 bytes.
  if (commit.size() != 40 && commit.size() != 64) return std::nullopt;
  const std::string name = dir_path.empty() ? std::string(commit) + "^{tree}" : std::string(commit) + ":" + std::string(dir_path);
  Result<std::optional<GitObjectInfo>, std::string> info = batch.info(name);
  if (!info) return std::nullopt;
  // A path that is absent at this commit, or that names a file, lists as empty.
  if (!*info || (*info)->type != "tree") return TreeListing{};
  const GitObjectInfo& tree = **info;
  const size_t id_bytes = commit.size() / 2;
  if (cache == nullptr || tree.size < kCachedListingTreeBytes) {
    return read_tree_listing(batch, tree.oid, tree.size, dir_path, sized, keep, id_bytes);
  }
  // Keyed by tree id rather than commit, so commits that leave the directory unchanged share one
  // listing. dir_path is still needed: the same tree can sit at two places, and the entries carry
  // full paths. NULs separate the parts because a path cannot contain one.
  std::string key = batch.repo().native();
  for (std::string_view part : {std::string_view(tree.oid), dir_path}) {
    key += '\0';
    key += part;
  }
  key += '\0';
  // Sizes beyond `keep` are never read, so sized 500 and sized 100 with keep 100 both give
  // "100/100" and share a value.
  key += std::to_string(std::min(keep, sized));
  key += '/';
  key += std::to_string(keep);
  std::shared_ptr<const std::optional<TreeListing>> listed =
      cache->get_or_compute(key, [&]() -> Computed<std::optional<TreeListing>> {
        std::optional<TreeListing> read = read_tree_listing(batch, tree.oid, tree.size, dir_path, sized, keep, id_bytes);
        // A session failure goes to the callers waiting on it but is not kept, so the next request
        // reads again.
        const bool cacheable = read.has_value();
        return {std::move(read), cacheable};
      });
  // A copy, since the kept value is const and shared with other callers.
  return *listed;
}

// compute_last_commits looks up older commits under this same key, with the full hashes the log
// prints. A commit stored under a branch name or a short id would never be found there.
std::string last_commit_key(const std::filesystem::path& repo_dir, std::string_view commit, std::string_view dir_path) {
  std::string key = repo_dir.native();
  key += '\0';
  key += commit;
  key += '\0';
  key += dir_path;
  return key;
}

HistoryWalkReader::HistoryWalkReader(const std::vector<ListingEntry>& listing, LastCommitCells& cells,
                                     KeptCells kept, size_t follow_up_after)
    : cells_(cells), kept_(std::move(kept)), follow_up_after_(follow_up_after) {
  // Every entry of one listing lies in the same directory: a changed path
  // counts for the entry named by its first segment below that directory.
  if (!listing.empty()) {
    // For a listing that starts with "src/node/a.cpp" the prefix is "src/node/"; in the root
    // directory it stays empty.
    const std::string& first = listing.front().path;
    const size_t slash = first.rfind('/');
    if (slash != std::string::npos) prefix_ = first.substr(0, slash + 1);
  }
  for (const ListingEntry& entry : listing) {
    // An entry that already has a cell, even one saying there is no commit, is not searched for
    // again.
    if (!cells_.contains(entry.path)) open_.insert(entry.path);
  }
}

// Takes the log in chunks that may break anywhere: "ab" followed by "c" and a NUL gives the one
// piece "abc". False tells the caller to stop reading, because every entry has its cell, the
// layout is broken or follow-ups are to take over.
bool HistoryWalkReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nul = chunk.find('\0');
    if (nul == std::string_view::npos) {
      partial_.append(chunk);
      return !open_.empty();
    }
    bool go_on;
    if (partial_.empty()) {
      go_on = piece(chunk.substr(0, nul));
    } else {
      partial_.append(chunk.substr(0, nul));
      go_on = piece(partial_);
      // Cleared only after piece() returns, since piece() was reading a view of it.
      partial_.clear();
    }
    chunk.remove_prefix(nul + 1);
    if (!go_on) return false;
  }
  return !open_.empty();
}

// For a log that ended by itself: its last piece may lack the NUL. A reader that stopped early
// must not be finished, as compute_last_commits and match_history_scan see to.
void HistoryWalkReader::finish() {
  if (partial_.empty() || open_.empty()) return;
  std::string last = std::move(partial_);
  partial_.clear();
  piece(last);
}

// Steps through the log by what the previous piece was. A commit arrives as "\x01<hash>",
// "1700000000", "Fix it", "\nM", "src/a.cpp", "A", "src/b.cpp": header, time, subject, then status
// and path in turn until the next header. The marker is looked for only where a header or status
// is due, so a subject or path that begins with \x01 is not taken for a commit.
bool HistoryWalkReader::piece(std::string_view piece) {
  switch (expect_) {
    case Expect::Time:
      // Without a readable time current_ stays empty and the commit's paths give no cells, but the
      // state still advances, so the pieces after it stay in step.
      current_.reset();
      if (std::optional<int64_t> time = parse_time(piece)) current_ = LastCommit{*time, {}};
      expect_ = Expect::Subject;
      return true;
    case Expect::Subject:
      if (current_) current_->subject = std::string(piece);
      expect_ = Expect::HeaderOrStatus;
      return true;
    case Expect::Path:
      // Whatever its bytes, this piece follows a status: it is a path.
      expect_ = Expect::HeaderOrStatus;
      return changed_path(piece);
    case Expect::HeaderOrStatus:
      break;
  }
  if (!piece.empty() && piece[0] == '\x01') return header(piece.substr(1));
  // A status letter ("M", "A", "D", ...) in front of every path; git puts a
  // line feed before a commit's first one.
  if (!piece.empty() && piece[0] == '\n') piece.remove_prefix(1);
  if (piece.empty() || piece[0] < 'A' || piece[0] > 'Z') {
    malformed_ = true;  // not git's layout: nothing after this is trusted
    return false;
  }
  expect_ = Expect::Path;
  return true;
}

// Starts a commit, and first tries to end the walk there: with cells cached for this commit, or by
// leaving a few open entries to follow-up runs.
bool HistoryWalkReader::header(std::string_view hash) {
  current_.reset();
  expect_ = Expect::Time;
  if (kept_) {
    if (std::shared_ptr<const LastCommitCells> known = kept_(hash)) {
      // The entries still open were not touched between the listed commit
      // and this one: they have this commit's cells.
      for (auto it = open_.begin(); it != open_.end();) {
        const auto cell = known->find(*it);
        if (cell == known->end()) {
          ++it;
          continue;
        }
        // The cell is copied before the erase, which destroys the path `it` points to. A cached
        // "no last commit" is carried over as well.
        cells_.emplace(*it, cell->second);
        it = open_.erase(it);
      }
      if (open_.empty()) return false;
    }
  }
  ++commits_;
  // Past the allowance the walk stops only when few entries are open; with more it reads on, since
  // each would cost a git run. This commit's own changes are still unread, so stopped_at_ names it
  // and the follow-ups start from it, inclusive.
  if (commits_ > follow_up_after_ && open_.size() <= kMaxLastCommitFollowUps) {
    stopped_at_ = std::string(hash);
    return false;
  }
  return true;
}

bool HistoryWalkReader::changed_path(std::string_view path) {
  // Paths outside the directory, and those of a commit without a readable time, close nothing.
  if (!current_ || path.size() <= prefix_.size() || path.substr(0, prefix_.size()) != prefix_) return true;
  const std::string_view rest = path.substr(prefix_.size());
  // With prefix "src/", the path "src/node/a.cpp" leaves "node/a.cpp", whose slash is at 4, so the
  // entry is the first 8 bytes, "src/node". A file directly in the directory has no slash and is
  // taken whole.
  const std::string_view entry_path = path.substr(0, prefix_.size() + std::min(rest.find('/'), rest.size()));
  const auto it = open_.find(entry_path);
  if (it == open_.end()) return true;
  // The log runs from the newest commit back, so the first match is the last change; closing the
  // entry makes older commits pass it by.
  cells_.emplace(std::string(entry_path), *current_);
  open_.erase(it);
  return !open_.empty();
}

// Matches a log already held in memory. False means some entries got no cell.
bool match_history_scan(std::string_view log_z, const std::vector<ListingEntry>& listing, LastCommitCells& cells) {
  HistoryWalkReader reader(listing, cells);
  if (reader.feed(log_z)) reader.finish();
  return reader.done();
}

std::vector<std::string> last_commit_args(std::string_view commit, std::string_view dir_path,
                                          const std::optional<std::string_view>& follow_up_path) {
  // Following first parents and comparing each merge with its first parent credits a merged change
  // to the merge commit. Without renames every status has exactly one path, as
  // HistoryWalkReader::piece requires; a rename shows as a deletion and an addition.
  std::vector<std::string> args = {"log", "--first-parent", "--no-renames", "--diff-merges=first-parent"};
  if (follow_up_path) {
    // The form parse_follow_up reads: only the newest commit that touched the path, as time, NUL
    // and subject on one line.
    args.insert(args.end(), {"-1", "--format=%at%x00%s"});
  } else {
    args.insert(args.end(), {"--format=%x01%H%x00%at%x00%s", "--name-status", "-z"});
  }
  args.push_back(std::string(commit));
  if (follow_up_path) {
    args.insert(args.end(), {"--", std::string(*follow_up_path)});
  } else if (!dir_path.empty()) {
    args.insert(args.end(), {"--", std::string(dir_path) + "/"});
  }
  return args;
}

// Empty output, from a path that no commit in range touched, holds no NUL and gives nothing;
// run_follow_ups records that as an entry without a last commit.
std::optional<LastCommit> parse_follow_up(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t nul = line.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> time = parse_time(line.substr(0, nul));
  if (!time) return std::nullopt;
  return LastCommit{*time, std::string(line.substr(nul + 1))};
}

namespace {

// What the walk leaves open, one path-limited run each, kFollowUpsAtOnce at
// a time. False when a run failed or was cut (the answer is then incomplete).
bool run_follow_ups(const std::filesystem::path& repo_dir, std::string_view from, std::string_view dir_path,
                    const std::vector<std::string>& paths, LastCommitCells& cells) {
  std::vector<std::optional<LastCommit>> found(paths.size());
  // char and not bool: the helpers write neighbouring elements at the same time, and vector<bool>
  // packs those into shared bytes.
  std::vector<char> complete(paths.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index to one thread, so no two write the same slot.
    for (size_t i = next++; i < paths.size(); i = next++) {
      GitTextOutput one = run_git_text(repo_dir, last_commit_args(from, dir_path, paths[i]));
      // A failed or cut run leaves its slot incomplete, and the thread goes on with the next path.
      if (!one || one->cut != GitCut::None) continue;
      found[i] = parse_follow_up(one->text);
      complete[i] = 1;
    }
  };
  std::vector<std::thread> helpers;
  const size_t at_once = std::min(kFollowUpsAtOnce, paths.size());
  // Counts from 1 because this thread works too: at_once 4 starts three helpers.
  for (size_t t = 1; t < at_once; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: this one runs them all
    }
  }
  work();
  // The helpers use locals of this function, so they must end before it returns; only after the
  // joins are their results read and `cells` filled, which therefore needs no lock.
  for (std::thread& t : helpers) t.join();
  bool all = true;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (complete[i]) {
      cells.emplace(paths[i], std::move(found[i]));
    } else {
      all = false;
    }
  }
  return all;
}

// One cold computation of a directory's cells.
Computed<LastCommitCells> compute_last_commits(const std::filesystem::path& repo_dir, std::string_view commit,
                                               std::string_view dir_path, const std::vector<ListingEntry>& listing,
                                               LastCommitCache& cache) {
  LastCommitCells cells;
  // The lookup locks the cache in the middle of a computation for that same cache; this works
  // because get_or_compute runs compute() without its lock.
  HistoryWalkReader reader(
      listing, cells,
      [&](std::string_view at) { return cache.find(last_commit_key(repo_dir, at, dir_path)); },
      kWalkBeforeFollowUps);
  GitLimits limits;
  limits.byte_cap = SIZE_MAX;  // read as it comes, never kept: the time limit bounds the walk
  Result<GitStreamEnd, std::string> walk =
      stream_git(repo_dir, last_commit_args(commit, dir_path, std::nullopt),
                 [&](std::string_view chunk) { return reader.feed(chunk); }, limits);
  // What was found so far is still handed out, but marked not cacheable so that a later view tries
  // again.
  if (!walk) return {std::move(cells), false};
  // A walk the reader stopped leaves nothing to finish; any bytes after that point are not wanted.
  if (!walk->stopped) reader.finish();
  bool complete = walk->cut == GitCut::None && !reader.malformed();
  // After a cut or malformed log the open entries stay without a cell. That differs from an empty
  // cell, which says that no commit was found.
  if (!reader.done() && complete) {
    std::vector<std::string> open(reader.open().begin(), reader.open().end());
    if (!reader.stopped_at().empty()) {
      complete = run_follow_ups(repo_dir, reader.stopped_at(), dir_path, open, cells);
    } else {
      // The whole first-parent history was read: what it never touched has
      // no last commit to show (a shallow repository's cut-off history).
      for (std::string& path : open) cells.emplace(std::move(path), std::nullopt);
    }
  }
  return {std::move(cells), complete};
}

}  // namespace

std::shared_ptr<const LastCommitCells> find_last_commits(const std::filesystem::path& repo_dir,
                                                         std::string_view commit, std::string_view dir_path,
                                                         const std::vector<ListingEntry>& listing,
                                                         LastCommitCache& cache) {
  if (listing.empty()) return std::make_shared<const LastCommitCells>();
  // The key leaves out `listing`, so callers for one directory share the cells computed for
  // whichever listing came first; last_commits_whole tells whether they cover another.
  return cache.get_or_compute(last_commit_key(repo_dir, commit, dir_path), [&] {
    return compute_last_commits(repo_dir, commit, dir_path, listing, cache);
  });
}

// An empty cell counts as an answer; only a missing one means the search did not get that far.
bool last_commits_whole(const LastCommitCells& cells, const std::vector<ListingEntry>& listing) {
  return std::all_of(listing.begin(), listing.end(),
                     [&](const ListingEntry& entry) { return cells.find(entry.path) != cells.end(); });
}

LastCommitMap found_last_commits(const LastCommitCells& cells) {
  LastCommitMap found;
  for (const auto& [path, cell] : cells) {
    // On the page an entry without a commit and one not yet searched look alike, so both are left
    // out.
    if (cell) found.emplace(path, *cell);
  }
  return found;
}

// A FrontPage row has two cells, name with subject and time; a Directory row has four, name,
// subject, time and size. An entry without a commit still gets its cells, left empty, so the
// columns line up.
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
      // Percent-encoding comes first, for the address, and HTML escaping second, for the attribute
      // that holds it.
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
      // Empty for trees and for files whose size was not read.
      page += escape_html(entry.size_text);
      page += "</td>";
    }
    page += "</tr>";
  }
  page += "</tbody></table>";
}

}  // namespace orvel
