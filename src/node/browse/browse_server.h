// Serving one repository page: the read check, the page's context, the
// dispatch to its renderer, and the answer (headers, policy, 304).
//
// serve_browse_page answers a route that names a repository the credential
// may not read exactly as a missing repository (the "No repository here"
// notice, 404, byte for byte the same), before anything of the repository is
// looked at.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "node/access/grant_table.h"
#include "node/browse/browse_context.h"
#include "node/browse/browse_route.h"
#include "node/browse/page_git_gate.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"

namespace orvel {

// What the router hands the page server, from the request's context.
struct BrowseServing {
  std::optional<std::string> site_repo;
  std::filesystem::path root;
  std::string user;             // as authentication settled it ("anon" without an auth file)
  std::string scheme = "http";  // of the public URL
  std::shared_ptr<const GrantTable> grants;  // absent on a node without an ACL
  std::optional<ViewAccess> view;            // absent on a git-only node
  bool browser_writes = false;
  bool accounts_configured = false;
  bool passkeys = false;
  // The node's bound on page git work; absent: pages run git unbounded.
  std::shared_ptr<PageGitGate> page_gate;
};

// Whether a route's page reads its repository with git (and so takes a
// permit of the page gate): every route naming a repository but its reviews
// list, which reads only the view.
bool route_runs_git(const BrowseRoute& route);

// The 503 notice of a page that got no permit of the page gate in time
// ("pages_busy"), status 503; sent with Retry-After kPageBusyRetryAfterSecs.
BrowsePage render_pages_busy(const RequestChrome& chrome, std::chrono::milliseconds waited);

// The Content-Security-Policy of a page; the review page with browser writes
// on may load the signing script.
std::string_view browse_page_policy(const BrowseRoute& route, bool browser_writes);

// The page context of a request: base_url from the first Host header (only a
// plain host), theme, docs link, here, signed_in, operator, owners.
BrowseContext make_browse_context(const http::HttpRequest& request, const BrowseServing& values);

// Sends exactly one answer and returns the send outcome. A page that runs
// git holds a permit of values.page_gate while it is built (not while it is
// sent); one that gets none in time is answered render_pages_busy.
http::SendOutcome serve_browse_page(http::RequestPtr request, const BrowseServing& values, const BrowseRoute& route);

// The page a route names. Never fails: every refusal is a page. The read
// check on the route's repository is the caller's (serve_browse_page).
BrowsePage render_browse_page(const std::filesystem::path& root, const BrowseRoute& route, const RepoFilter& filter,
                              const std::optional<ViewAccess>& view, const BrowseContext& ctx);

// The repository list (RepoList), rendered by render_browse_page.
BrowsePage render_repo_list(const std::filesystem::path& root, std::string_view filter, const RepoFilter& readable,
                            const std::optional<ViewAccess>& view, const BrowseContext& ctx);

}  // namespace orvel
