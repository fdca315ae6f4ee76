#include "node/browse/browse_caches.h"

#include <sodium.h>

#include "common/hex.h"
#include "node/browse/browse_text.h"
#include "node/browse/git_runner.h"
#include "node/pages/page_shell.h"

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

namespace {

// A README's links name the repository and the revision of the page that
// shows it. It is rendered once per blob and directory with these stand-ins
// in their place, and each view writes its own in. A stand-in is letters and
// digits only, which the link rewriting and the renderer's escaping of a
// destination leave as they are, with a random part this process chose, so
// no README can write one.
struct ReadmeLinkStandIns {
  std::string repository;
  std::string revision;
};

const ReadmeLinkStandIns& readme_link_stand_ins() {
  static const ReadmeLinkStandIns stand_ins = [] {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    const std::string nonce = hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    return ReadmeLinkStandIns{"orvelrepo" + nonce, "orvelrev" + nonce};
  }();
  return stand_ins;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

std::shared_ptr<const ReadmeRender> readme_for_blob(ReadmeCache& cache, std::string_view blob_id,
                                                    const ReadmeLinkContext& context,
                                                    const std::function<std::optional<std::string>()>& read) {
  std::string plain_key = "plain";
  plain_key += '\0';
  plain_key += blob_id;
  if (std::shared_ptr<const ReadmeRender> plain = cache.find(plain_key)) return plain;

  // Links resolve against the directory, so it is part of the key; the
  // repository and revision are written in per view.
  std::string key = "html";
  for (std::string_view part : {blob_id, context.directory}) {
    key += '\0';
    key += part;
  }
  const ReadmeLinkStandIns& stand_ins = readme_link_stand_ins();
  auto for_this_view = [&](std::shared_ptr<const ReadmeRender> kept) -> std::shared_ptr<const ReadmeRender> {
    if (!kept || readme_render_is_plain(*kept)) return kept;
    auto mine = std::make_shared<ReadmeRender>(*kept);
    replace_all(mine->html, stand_ins.repository, escape_html(context.repository));
    replace_all(mine->html, stand_ins.revision, escape_html(percent_encode_path(context.revision)));
    return mine;
  };
  if (std::shared_ptr<const ReadmeRender> kept = cache.find(key)) return for_this_view(std::move(kept));
  // Read outside the shared computation: a view that cannot read the bytes
  // shows no README and leaves nothing behind for the others.
  const std::optional<std::string> bytes = read();
  if (!bytes) return nullptr;
  return for_this_view(cache.get_or_compute(key, [&]() -> Computed<ReadmeRender> {
    const ReadmeLinkContext generic{stand_ins.repository, stand_ins.revision, context.directory};
    ReadmeRender got = render_readme_bounded(*bytes, generic);
    if (!readme_render_is_keepable(got)) return {std::move(got), false};
    if (!readme_render_is_plain(got)) return {std::move(got), true};
    // Kept once, under the blob alone.
    return {*cache.get_or_compute(plain_key, [&] { return Computed<ReadmeRender>{std::move(got), true}; }), false};
  }));
}

}  // namespace orvel
