// Placeholder commit and blob pages until their renderers land.
#include "node/browse/browse_pages.h"

namespace orvel {

namespace {

// Shared answer of the three renderers below; it needs only the request's context, for the page
// chrome.
BrowsePage page_not_built(const BrowseContext& ctx) {
  Notice notice{"page_unavailable", "This node does not show this page yet.",
                "Clone the repository to read its history and files.", std::nullopt, std::nullopt};
  // The 503 is given twice, to the rendered notice and to the returned page; change both together.
  return BrowsePage{render_notice_page("Not on this node yet", 503, notice, {{"/r/", "repositories"}},
                                       request_chrome_for(ctx)),
                    std::nullopt, 503};
}

}  // namespace

// commit_pages.cpp defines this function and render_commit_page with the same signatures, so one
// program can link only one of the two files.
BrowsePage render_commits_page(const std::filesystem::path&, const BrowseRoute::Commits&, const BrowseContext& ctx) {
  return page_not_built(ctx);
}

BrowsePage render_commit_page(const std::filesystem::path&, const BrowseRoute::Commit&, const BrowseContext& ctx) {
  return page_not_built(ctx);
}

BrowsePage render_blob_page(const std::filesystem::path&, const BrowseRoute::Blob&, const BrowseContext& ctx) {
  return page_not_built(ctx);
}

}  // namespace orvel
