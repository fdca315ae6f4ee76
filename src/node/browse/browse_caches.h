// The node's caches of what a commit alone determines, shared by every
// request of every visitor: the last commits of a directory's entries and
// the length of a commit's history; and by tree id, the listings of large
// directories. Keyed by repository directory and
// commit id (never by a branch name), so a push changes which keys pages ask
// for and nothing needs invalidating.
//
// The last-commit cache is bounded by --last-commit-cache-bytes (default
// kDefaultLastCommitCacheBytes); commit counts take a few bytes each and
// share a small fixed bound, and listings another (kTreeListingCacheBytes).
//
// README outcomes are kept by blob id (kReadmeCacheBytes; see
// find_kept_readme), so a README is rendered once however many views ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "node/browse/shared_result_cache.h"
#include "node/browse/readme_retries.h"
#include "node/browse/tree_listing.h"
#include "node/readme/readme_renderer.h"

namespace orvel {

inline constexpr size_t kDefaultLastCommitCacheBytes = size_t{64} << 20;
inline constexpr size_t kCommitCountCacheBytes = size_t{4} << 20;

// The length of a commit's history as a page shows it.
struct CommitCount {
  std::optional<uint64_t> count;  // nothing: git gave no count
  // git ran out of time or failed: the count is of this moment, never kept,
  // and the page that shows it is not whole (PageWhole).
  bool cut = false;
};
using CommitCountCache = SharedResultCache<CommitCount>;

// README outcomes, each charged the bytes it holds (readme_render_bytes): a
// README renders to a few KB, at most some 1 MB for the largest a page
// reads; one shown as plain text is kept as its reason, a few hundred bytes.
inline constexpr size_t kReadmeCacheBytes = size_t{32} << 20;
using ReadmeCache = SharedResultCache<ReadmeRender>;

// What LastCommitCache counts for one directory's cells.
size_t last_commit_cells_bytes(const LastCommitCells& cells);

struct BrowseCaches {
  LastCommitCache last_commits{kDefaultLastCommitCacheBytes, last_commit_cells_bytes};
  CommitCountCache commit_counts{kCommitCountCacheBytes, [](const CommitCount&) { return sizeof(CommitCount); }};
  TreeListingCache listings{kTreeListingCacheBytes, tree_listing_bytes};
  ReadmeCache readmes{kReadmeCacheBytes, readme_render_bytes};
  ReadmeRetries readme_retries;
};

// The one instance of the node; start-up sets its bound from the options.
BrowseCaches& node_browse_caches();

// `rev-list --count <commit>`, computed once per commit; no count, and
// `cut`, when git fails or does not answer in time (a later view asks again).
CommitCount commit_count(const std::filesystem::path& repo_dir, std::string_view commit, CommitCountCache& cache);

// A README is shown in two steps, so that a page reads git only in the
// first and waits for a render slot only in the second, after it has given
// its page-git permit back:
//
//   ReadmeKept kept = find_kept_readme(caches, blob_id, directory);  // no git
//   if (kept.needs_bytes()) markdown = read the blob;                  // git
//   ... give the permit back ...
//   ReadmeShown shown = show_readme(caches, blob_id, context, kept, markdown);
//
// `blob_id` is the blob's git object id, or any other name of its bytes.
// A rendered README is kept by blob and directory (relative links resolve
// against it), with stand-ins for the repository and revision that each
// view replaces with its own, so a README is rendered once however many
// revisions and repositories show it there. One shown as plain text for a
// reason of its bytes (readme_render_is_lasting) looks the same everywhere
// and is kept by blob alone, as its reason: each view escapes the bytes
// again. An outcome of the moment is never kept: the blob is remembered in
// caches.readme_retries, and a view renders it again once its back-off is
// over. Views of the same blob and directory at the same time share one
// render.
struct ReadmeKept {
  // The kept outcome, or the outcome of the moment the blob is backing off
  // from; null when the README must be rendered.
  std::shared_ptr<const ReadmeRender> render;
  // Whether show_readme needs the README's bytes: to render it, or to show
  // it as plain text.
  bool needs_bytes() const { return !render || readme_render_is_plain(*render); }
};
ReadmeKept find_kept_readme(BrowseCaches& caches, std::string_view blob_id, std::string_view directory);

// What a page shows for the README.
struct ReadmeShown {
  std::string html;
  // The outcome belongs to this moment (Busy, OverTime, Stopped,
  // NoRenderer): the page must carry no validator and not be stored, so a
  // reload asks again.
  bool transient = false;
};
// `markdown` (invalid UTF-8 replaced) is required when kept.needs_bytes().
// Renders when nothing is kept, waiting for a render slot; runs no git.
ReadmeShown show_readme(BrowseCaches& caches, std::string_view blob_id, const ReadmeLinkContext& context,
                        const ReadmeKept& kept, const std::optional<std::string>& markdown);

}  // namespace orvel
