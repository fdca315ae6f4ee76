// Placeholder tree page until its renderer lands.
#include "node/browse/browse_pages.h"

namespace orvel {

// The repository arguments stay unnamed because the answer does not depend on them; only the
// chrome shapes the output.
BrowsePage render_tree_page(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                            const std::optional<ViewAccess>&, const RequestChrome& chrome,
                            const std::optional<std::string>&) {
  Notice notice{"page_unavailable", "This node does not show this page yet.",
                "Clone the repository to read its files.", std::nullopt, std::nullopt};
  // 503 goes both to the notice renderer and into the returned BrowsePage, so change the two
  // together.
  return BrowsePage{render_notice_page("Not on this node yet", 503, notice, {{"/r/", "repositories"}}, chrome),
                    std::nullopt, 503};
}

}  // namespace orvel
