// Placeholder tree page until its renderer lands: the repository header at
// the resolved revision and a note that the listing is not shown, with the
// page's validator.
#include "node/browse/browse_pages.h"
#include "node/browse/page_validator.h"
#include "node/browse/repo_header.h"

namespace orvel {

BrowsePage render_tree_page(const std::filesystem::path& repo_dir, std::string_view repo, std::string_view rev,
                            std::string_view path, const std::optional<ViewAccess>&, const RequestChrome& chrome,
                            const std::optional<std::string>& base_url) {
  Result<ResolvedRevision, std::string> resolved = resolve_revision(repo_dir, rev);
  if (!resolved) return render_no_such_revision(repo, rev, resolved.error(), chrome);
  const ShownRevision shown = shown_revision(repo_dir, rev, *resolved);
  PageChrome bar = page_chrome_for(chrome);
  bar.repo = repo;
  bar.rev = shown.link;
  std::string page = begin_page(repo, bar);
  std::optional<std::string_view> base;
  if (base_url) base = *base_url;
  render_repo_header(page, RepoHeader{repo, shown, resolved->commit, path, "tree", base});
  page += "<section><p class=\"lede\">This node does not list directories yet; clone the repository to read "
          "it.</p></section></main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  std::string key = "tree\x1f" + shown.label + "\x1f" + shown.link + "\x1f" + std::string(path);
  return BrowsePage{std::move(page), page_etag(resolved->commit, key, chrome, base_url), 200};
}

}  // namespace orvel
