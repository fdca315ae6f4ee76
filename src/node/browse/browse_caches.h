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
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node/browse/shared_result_cache.h"
#include "node/browse/tree_listing.h"

namespace orvel {

inline constexpr size_t kDefaultLastCommitCacheBytes = size_t{64} << 20;
inline constexpr size_t kCommitCountCacheBytes = size_t{4} << 20;

using CommitCountCache = SharedResultCache<std::optional<uint64_t>>;

// What LastCommitCache counts for one directory's cells.
size_t last_commit_cells_bytes(const LastCommitCells& cells);

struct BrowseCaches {
  LastCommitCache last_commits{kDefaultLastCommitCacheBytes, last_commit_cells_bytes};
  CommitCountCache commit_counts{kCommitCountCacheBytes, [](const std::optional<uint64_t>&) { return size_t{8}; }};
  TreeListingCache listings{kTreeListingCacheBytes, tree_listing_bytes};
};

// The one instance of the node; start-up sets its bound from the options.
BrowseCaches& node_browse_caches();

// `rev-list --count <commit>`, computed once per commit; nothing when git
// fails or does not answer in time.
std::optional<uint64_t> commit_count(const std::filesystem::path& repo_dir, std::string_view commit,
                                     CommitCountCache& cache);

}  // namespace orvel
