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

CommitCount commit_count(const std::filesystem::path& repo_dir, std::string_view commit, CommitCountCache& cache) {
  std::string key = repo_dir.native();
  key += '\0';
  key += commit;
  return *cache.get_or_compute(key, [&]() -> Computed<CommitCount> {
    GitTextOutput count = run_git_text(repo_dir, {"rev-list", "--count", std::string(commit)});
    // The commit resolved, so a failure is of this moment: it may pass on a later view.
    if (!count || count->cut != GitCut::None) return {CommitCount{std::nullopt, true}, false};
    return {CommitCount{parse_count(count->text), false}, true};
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

std::string plain_readme_key(std::string_view blob_id) {
  std::string key = "plain";
  key += '\0';
  key += blob_id;
  return key;
}

// Links resolve against the directory, so it is part of the key; the
// repository and revision are written in per view.
std::string html_readme_key(std::string_view blob_id, std::string_view directory) {
  std::string key = "html";
  for (std::string_view part : {blob_id, directory}) {
    key += '\0';
    key += part;
  }
  return key;
}

}  // namespace

ReadmeKept find_kept_readme(BrowseCaches& caches, std::string_view blob_id, std::string_view directory) {
  if (std::shared_ptr<const ReadmeRender> plain = caches.readmes.find(plain_readme_key(blob_id))) return {plain};
  if (std::shared_ptr<const ReadmeRender> html = caches.readmes.find(html_readme_key(blob_id, directory))) {
    return {html};
  }
  if (const std::optional<ReadmeRenderEnd> end = caches.readme_retries.backing_off(blob_id)) {
    return {std::make_shared<const ReadmeRender>(readme_render_ended(*end))};
  }
  return {};
}

ReadmeShown show_readme(BrowseCaches& caches, std::string_view blob_id, const ReadmeLinkContext& context,
                        const ReadmeKept& kept, const std::optional<std::string>& markdown) {
  const ReadmeLinkStandIns& stand_ins = readme_link_stand_ins();
  auto shown = [&](const ReadmeRender& render) -> ReadmeShown {
    if (readme_render_is_plain(render)) {
      return {readme_as_plain_text(markdown ? std::string_view(*markdown) : std::string_view(), render.reason),
              !readme_render_is_lasting(render)};
    }
    std::string html = render.html;
    replace_all(html, stand_ins.repository, escape_html(context.repository));
    replace_all(html, stand_ins.revision, escape_html(percent_encode_path(context.revision)));
    return {std::move(html), false};
  };
  if (kept.render) return shown(*kept.render);

  const std::string plain_key = plain_readme_key(blob_id);
  const std::shared_ptr<const ReadmeRender> render =
      caches.readmes.get_or_compute(html_readme_key(blob_id, context.directory), [&]() -> Computed<ReadmeRender> {
        // Another view may have come to an outcome for the blob since this
        // one looked: it is not rendered again.
        if (std::shared_ptr<const ReadmeRender> plain = caches.readmes.find(plain_key)) return {*plain, false};
        if (const std::optional<ReadmeRenderEnd> end = caches.readme_retries.backing_off(blob_id)) {
          return {readme_render_ended(*end), false};
        }
        const ReadmeLinkContext generic{stand_ins.repository, stand_ins.revision, context.directory};
        ReadmeRender got = render_readme_bounded(markdown ? std::string_view(*markdown) : std::string_view(), generic);
        switch (got.end) {
          case ReadmeRenderEnd::OverTime:
          case ReadmeRenderEnd::Stopped:
            caches.readme_retries.ended(blob_id, got.end);
            return {std::move(got), false};
          case ReadmeRenderEnd::Busy:
          case ReadmeRenderEnd::NoRenderer:
            return {std::move(got), false};
          case ReadmeRenderEnd::Rendered:
            caches.readme_retries.forget(blob_id);
            return {std::move(got), true};
          case ReadmeRenderEnd::Checked:
          case ReadmeRenderEnd::OverMemory:
          case ReadmeRenderEnd::TooLarge:
            break;
        }
        // Kept once, under the blob alone.
        caches.readme_retries.forget(blob_id);
        return {*caches.readmes.get_or_compute(plain_key, [&] { return Computed<ReadmeRender>{std::move(got), true}; }),
                false};
      });
  return shown(*render);
}

}  // namespace orvel
