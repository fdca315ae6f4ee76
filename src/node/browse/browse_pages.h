// The page renderers render_browse_page delegates to. Each gets the bare
// repository's directory (<root>/<owner>/<name>.git, known to exist), the
// route's fields and the request's context, and turns every failure into a
// page (an unresolvable revision is render_no_such_revision's notice).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/browse/browse_context.h"
#include "node/browse/browse_route.h"
#include "node/pages/notice_page.h"

namespace orvel {

// The next step under a path that the revision's tree does not hold, on the
// directory page and on the file page alike.
inline constexpr std::string_view kMissingPathCallout =
    "Walk down from the repository root using the breadcrumb above \xE2\x80\x94 that path exists by "
    "construction. A file that was deleted is still in the history.";

// The newest commits reachable from the route's revision; weak validator.
BrowsePage render_commits_page(const std::filesystem::path& repo_dir, const BrowseRoute::Commits& route,
                               const BrowseContext& ctx);

// One commit with its change summary and patch; weak validator.
BrowsePage render_commit_page(const std::filesystem::path& repo_dir, const BrowseRoute::Commit& route,
                              const BrowseContext& ctx);

// One file at a revision; weak validator.
BrowsePage render_blob_page(const std::filesystem::path& repo_dir, const BrowseRoute::Blob& route,
                            const BrowseContext& ctx);

// The front page (empty path), a directory page, or the empty-repository
// page. `base_url` is the BrowseContext's (already a plain host). When
// `body_request` wants no body (a HEAD, or an If-None-Match holding the
// page's tag) the page stops at its tag: body_omitted, nothing rendered.
// `git_done` (the BrowseContext's) is called once the page has run its last
// git command, before it shows its README. A page some part of which is of
// the moment (its listing, refs, last commits, commit count or reviews
// pane's behind counts cut by git's time limit or a failure, or its README
// not rendered or read just now) is not complete and carries no validator.
BrowsePage render_tree_page(const std::filesystem::path& repo_dir, std::string_view repo, std::string_view rev,
                            std::string_view path, const std::optional<ViewAccess>& view,
                            const RequestChrome& chrome, const std::optional<std::string>& base_url,
                            const BodyRequest& body_request = {}, const std::function<void()>& git_done = {});

}  // namespace orvel
