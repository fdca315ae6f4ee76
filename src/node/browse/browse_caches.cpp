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

std::shared_ptr<const ReadmeRender> readme_for_blob(ReadmeCache& cache, std::string_view blob_id,
                                                    const ReadmeLinkContext& context,
                                                    const std::function<std::optional<std::string>()>& read) {
  std::string plain_key = "plain";
  plain_key += '\0';
  plain_key += blob_id;
  if (std::shared_ptr<const ReadmeRender> plain = cache.find(plain_key)) return plain;

  std::string key = "html";
  for (std::string_view part : {blob_id, context.repository, context.revision, context.directory}) {
    key += '\0';
    key += part;
  }
  if (std::shared_ptr<const ReadmeRender> kept = cache.find(key)) return kept;
  // Read outside the shared computation: a view that cannot read the bytes
  // shows no README and leaves nothing behind for the others.
  const std::optional<std::string> bytes = read();
  if (!bytes) return nullptr;
  return cache.get_or_compute(key, [&]() -> Computed<ReadmeRender> {
    ReadmeRender got = render_readme_bounded(*bytes, context);
    if (!readme_render_is_keepable(got)) return {std::move(got), false};
    if (!readme_render_is_plain(got)) return {std::move(got), true};
    // Kept once, under the blob alone.
    return {*cache.get_or_compute(plain_key, [&] { return Computed<ReadmeRender>{std::move(got), true}; }), false};
  });
}

}  // namespace orvel
