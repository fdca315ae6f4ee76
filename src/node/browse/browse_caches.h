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
// Rendered READMEs are kept by blob id (kReadmeCacheBytes; see
// readme_for_blob), so a README is rendered once however many views ask.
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
#include "node/browse/tree_listing.h"
#include "node/readme/readme_renderer.h"

namespace orvel {

inline constexpr size_t kDefaultLastCommitCacheBytes = size_t{64} << 20;
inline constexpr size_t kCommitCountCacheBytes = size_t{4} << 20;

using CommitCountCache = SharedResultCache<std::optional<uint64_t>>;

// Rendered READMEs. A README renders to a few KB; one shown as plain text
// to up to a few MB.
inline constexpr size_t kReadmeCacheBytes = size_t{32} << 20;
using ReadmeCache = SharedResultCache<ReadmeRender>;

// What LastCommitCache counts for one directory's cells.
size_t last_commit_cells_bytes(const LastCommitCells& cells);

struct BrowseCaches {
  LastCommitCache last_commits{kDefaultLastCommitCacheBytes, last_commit_cells_bytes};
  CommitCountCache commit_counts{kCommitCountCacheBytes, [](const std::optional<uint64_t>&) { return size_t{8}; }};
  TreeListingCache listings{kTreeListingCacheBytes, tree_listing_bytes};
  ReadmeCache readmes{kReadmeCacheBytes, [](const ReadmeRender& r) { return r.html.capacity(); }};
};

// The one instance of the node; start-up sets its bound from the options.
BrowseCaches& node_browse_caches();

// `rev-list --count <commit>`, computed once per commit; nothing when git
// fails or does not answer in time.
std::optional<uint64_t> commit_count(const std::filesystem::path& repo_dir, std::string_view commit,
                                     CommitCountCache& cache);

// The README of blob `blob_id` (its git object id, or any other name of
// its bytes) as rendered for `context`, or nothing when `read` cannot give
// its bytes. A render is kept by blob and directory (relative links resolve
// against it), with stand-ins for the repository and revision that each
// view replaces with its own, so a README is rendered once however many
// revisions and repositories show it there; a README shown as plain text
// looks the same everywhere and is kept by blob alone, so one that hits a
// limit is rendered once, whatever directory names it. Views of the same blob and context at the same time
// share one render. `read` is called only when nothing is kept.
std::shared_ptr<const ReadmeRender> readme_for_blob(ReadmeCache& cache, std::string_view blob_id,
                                                    const ReadmeLinkContext& context,
                                                    const std::function<std::optional<std::string>()>& read);

}  // namespace orvel
