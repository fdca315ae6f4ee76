#include "node/browse/browse_caches.h"

#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"

namespace orvel {

size_t last_commit_cells_bytes(const LastCommitCells& cells) {
  // A map node: three pointers, a colour, the key and the optional value.
  constexpr size_t kNode = 32 + sizeof(std::string) + sizeof(std::optional<LastCommit>);
  size_t bytes = sizeof(LastCommitCells);
  for (const auto& [path, cell] : cells) {
    bytes += kNode + path.capacity();
    if (cell) bytes += cell->subject.capacity();
  }
  return bytes;
}

BrowseCaches& node_browse_caches() {
  static BrowseCaches caches;
  return caches;
}

std::optional<uint64_t> commit_count(const std::filesystem::path& repo_dir, std::string_view commit,
                                     CommitCountCache& cache) {
  std::string key = repo_dir.native();
  key += '\0';
  key += commit;
  return *cache.get_or_compute(key, [&]() -> Computed<std::optional<uint64_t>> {
    GitTextOutput count = run_git_text(repo_dir, {"rev-list", "--count", std::string(commit)});
    if (!count || count->cut != GitCut::None) return {std::nullopt, false};  // may pass on a later view
    return {parse_count(count->text), true};
  });
}

}  // namespace orvel
