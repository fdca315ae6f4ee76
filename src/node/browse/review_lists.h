// The three repository-browser pages that read no commits:
//
//   /r/<owner>/<name>/contribute   render_contribute_page: how a newcomer
//       proposes a change here, with copy-paste commands naming this node
//       ("{scheme}://{Host}" only when the Host header is a plain host, else
//       "<this node>") and the repository's default branch;
//   /r/<owner>/<name>/reviews      render_repo_reviews_page: every review whose
//       target ref lands on the repository, in id order;
//   /reviews                       render_reviews_owed_page: the reviews the
//       caller is drawn for and has not answered, across every repository the
//       caller may read.
//
// Review ids and repository names taken from the view are percent-encoded in
// links as well as escaped: an id may hold any character it was requested with.
//
// Locks: the repository-reviews page takes "view lock" inside
// list_repo_reviews and the accounts locks inside snapshot_display_names, one
// after the other; the owed page walks the view under "view lock" and filters
// and renders after releasing it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "node/browse/browse_context.h"

namespace orvel {

// Status 200, no validator. Never fails. `reviewer_pool`: the node draws
// reviewers for a review that names none; without one the page tells the
// newcomer to name them.
BrowsePage render_contribute_page(const std::filesystem::path& repo_dir, std::string_view repo,
                                  const BrowseContext& ctx, bool reviewer_pool);

// Status 200, no validator; without the platform, the 503 notice of
// render_reviews_disabled.
BrowsePage render_repo_reviews_page(std::string_view repo, const std::optional<ViewAccess>& view,
                                    const BrowseContext& ctx);

// Status 200, no validator. `readable` drops the reviews of repositories the
// caller may not read (it passes everything on a node without grants).
BrowsePage render_reviews_owed_page(const RepoFilter& readable, const std::optional<ViewAccess>& view,
                                    const BrowseContext& ctx);

}  // namespace orvel
