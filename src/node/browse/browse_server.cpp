#include "node/browse/browse_server.h"

#include <system_error>
#include <type_traits>

#include "common/memory_return.h"
#include "node/browse/browse_pages.h"
#include "node/browse/review_lists.h"
#include "node/browse/review_page.h"
#include "node/browse/search_page.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/site_links.h"
#include "node/pages/notice_page.h"
#include "node/pages/page_shell.h"

namespace orvel {

namespace {

std::filesystem::path repo_dir(const std::filesystem::path& root, std::string_view repo) {
  return root / (std::string(repo) + ".git");
}

bool repo_exists(const std::filesystem::path& root, std::string_view repo) {
  std::error_code ec;
  return std::filesystem::is_directory(repo_dir(root, repo), ec);
}

// Lower-cases what a repository name can hold. Names are ASCII only, so of
// the Unicode lower-case mapping only the ASCII letters and the one
// character that lower-cases to an ASCII letter (U+212A KELVIN SIGN -> 'k')
// can ever make a match; every other character is kept and matches nothing.
std::string lower_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reviews of `repo` neither complete nor archived (either flag counts only
// as the JSON Boolean true).
uint64_t open_review_count(ViewCell& view, std::string_view repo) {
  uint64_t open = 0;
  for (const auto& entry : list_repo_reviews(view, repo)) {
    const auto& review = entry.second;
    auto flag = [&review](const char* key) {
      if (!review.is_object()) return false;
      auto it = review.find(key);
      return it != review.end() && it->is_boolean() && it->get<bool>();
    };
    if (!flag("complete") && !flag("archived")) ++open;
  }
  return open;
}

const std::string_view kNoRepositoriesLede =
    "No repositories you can read. Either this node holds none yet, or this credential was not granted read on the "
    "ones it holds \u2014 from here those look the same, which is deliberate: a credential is shown what it was "
    "granted and never told what else exists.";
const std::string_view kNoRepositoriesNext =
    "If you run this node, create one: <code>orvel-node &lt;root&gt; &lt;port&gt; --create "
    "&lt;owner&gt;/&lt;name&gt;.git</code>. If you do not, ask whoever does for a <code>read</code> grant on the "
    "repository you were pointed at.";

}  // namespace

BrowsePage render_repo_list(const std::filesystem::path& root, std::string_view filter, const RepoFilter& readable,
                            const std::optional<ViewAccess>& view, const BrowseContext& ctx) {
  const std::vector<std::string> all = list_repositories(root, readable);
  std::vector<std::string_view> shown;
  if (filter.empty()) {
    shown.assign(all.begin(), all.end());
  } else {
    const std::string wanted = lower_for_match(filter);
    for (const std::string& name : all) {
      if (lower_for_match(name).find(wanted) != std::string::npos) shown.push_back(name);
    }
  }

  PageChrome chrome = page_chrome_for(ctx);
  chrome.site_mode = false;
  chrome.query = filter;
  std::string page = begin_page("repositories", chrome);
  page += "<header class=\"top\"><h1>repositories</h1><div class=\"sub\"><span class=\"pill\">";
  page += std::to_string(all.size());
  page += " readable</span>";
  if (!filter.empty()) {
    page += "<span class=\"pill\">" + std::to_string(shown.size()) + " matching</span>";
  }
  page += "<span class=\"pill\"><a href=\"/status\">node state</a></span></div></header><main id=\"main\"><section>";
  if (all.empty()) {
    page += "<p class=\"lede\">";
    page += kNoRepositoriesLede;
    page += "</p>";
    append_next_callout(page, kNoRepositoriesNext);
  } else if (shown.empty()) {
    page += "<p class=\"empty\">No repository you can read matches <b>" + escape_html(filter) +
            "</b>. <a href=\"/r/\">Clear the filter</a> to see all " + std::to_string(all.size()) + ".</p>";
  } else {
    page += "<table class=\"repos\"><tbody>";
    for (std::string_view name : shown) {
      const std::string escaped = escape_html(name);
      page += "<tr><td><a href=\"/r/" + escaped + "\">" + escaped + "</a></td><td class=\"num\">";
      if (view && view->view) {
        const uint64_t open = open_review_count(*view->view, name);
        if (open > 0) {
          page += "<a href=\"/r/" + escaped + "/reviews\"><b class=\"tag pending\">" + std::to_string(open) +
                  " open</b></a>";
        }
      }
      page += "</td></tr>";
    }
    page += "</tbody></table>";
  }
  page += "</section></main><footer>";
  page += kPageFooter;
  page += "</footer></body></html>";
  return BrowsePage{std::move(page), std::nullopt, 200};
}

BrowsePage render_browse_page(const std::filesystem::path& root, const BrowseRoute& route, const RepoFilter& filter,
                              const std::optional<ViewAccess>& view, const BrowseContext& ctx) {
  using R = BrowseRoute;
  if (const auto* list = std::get_if<R::RepoList>(&route.page)) {
    return render_repo_list(root, list->filter, filter, view, ctx);
  }
  if (std::holds_alternative<R::ReviewsOwed>(route.page)) return render_reviews_owed_page(filter, view, ctx);
  // The reviews of a repository read only the view: a readable name without
  // a directory gets the list (its empty state), not the missing-repository
  // notice.
  if (const auto* reviews = std::get_if<R::RepoReviews>(&route.page)) {
    return render_repo_reviews_page(reviews->repo, view, ctx);
  }
  const std::string_view repo = *route_repo(route);
  if (!repo_exists(root, repo)) return render_no_such_repository(request_chrome_for(ctx));
  const std::filesystem::path dir = repo_dir(root, repo);
  return std::visit(
      [&](const auto& page) -> BrowsePage {
        using T = std::decay_t<decltype(page)>;
        if constexpr (std::is_same_v<T, R::Tree>) {
          return render_tree_page(dir, page.repo, page.rev, page.path, view, request_chrome_for(ctx), ctx.base_url,
                                  ctx.body_request, ctx.git_done);
        } else if constexpr (std::is_same_v<T, R::Blob>) {
          return render_blob_page(dir, page, ctx);
        } else if constexpr (std::is_same_v<T, R::Commits>) {
          return render_commits_page(dir, page, ctx);
        } else if constexpr (std::is_same_v<T, R::Commit>) {
          return render_commit_page(dir, page, ctx);
        } else if constexpr (std::is_same_v<T, R::Contribute>) {
          return render_contribute_page(dir, page.repo, ctx, view && view->reviewer_pool);
        } else if constexpr (std::is_same_v<T, R::Review>) {
          const ReviewPageInputs inputs{ctx.user, &ctx.owners, ctx.grants.get(), ctx.browser_writes};
          return render_review_page(dir, page.repo, page.id, view, inputs, request_chrome_for(ctx));
        } else if constexpr (std::is_same_v<T, R::Search>) {
          return render_search_page(dir, page, ctx);
        } else {
          // The list and review-list pages were answered above.
          return render_no_such_repository(request_chrome_for(ctx));
        }
      },
      route.page);
}

std::string_view browse_page_policy(const BrowseRoute& route, bool browser_writes) {
  if (browser_writes && std::holds_alternative<BrowseRoute::Review>(route.page)) return http::kScriptedPagePolicy;
  return http::kPagePolicy;
}

BrowseContext make_browse_context(const http::HttpRequest& request, const BrowseServing& values) {
  BrowseContext ctx;
  ctx.site_repo = values.site_repo;
  std::optional<std::string> host = http::header_value(request.headers(), "Host");
  ctx.base_url = http::plain_base_url(values.scheme, host ? std::optional<std::string_view>(*host) : std::nullopt);
  // The site bar every page of the node carries, from the one rule.
  RequestChrome chrome =
      reader_chrome(request, values.root.string(), ChromeReader{values.user, values.grants.get(), values.passkeys});
  ctx.theme = std::move(chrome.theme);
  ctx.docs_url = std::move(chrome.docs_url);
  ctx.here = std::move(chrome.here);
  ctx.signed_in = chrome.session == 1;
  ctx.passkeys = chrome.account_page;
  ctx.operator_view = chrome.operator_view;
  ctx.user = values.user;
  ctx.owners = make_repo_owners(values.grants);
  ctx.grants = values.grants;
  ctx.browser_writes = values.browser_writes;
  ctx.invites = values.accounts_configured;
  ctx.body_request.head = request.method() == "HEAD";
  // Only the first If-None-Match counts (send_page compares the same one).
  for (const http::Header& h : request.headers()) {
    if (!http::header_name_equals(h.name, "If-None-Match")) continue;
    ctx.body_request.if_none_match = h.value;
    break;
  }
  return ctx;
}

bool route_runs_git(const BrowseRoute& route) {
  return route_repo(route).has_value() && !std::holds_alternative<BrowseRoute::RepoReviews>(route.page);
}

BrowsePage render_pages_busy(const RequestChrome& chrome, std::chrono::milliseconds waited) {
  const std::string seconds = std::to_string((waited.count() + 999) / 1000);
  Notice notice{"pages_busy",
                "This node is already building as many repository pages as it builds at once, and none finished "
                "within " + seconds + " seconds, so this page was not started.",
                "Reload in a few seconds; nothing was lost. Clones, fetches, pushes and the API do not wait behind "
                "pages.",
                std::nullopt, std::nullopt};
  return BrowsePage{render_notice_page("Too many pages at once", 503, notice, {{"/status", "node state"}}, chrome),
                    std::nullopt, 503};
}

namespace {

http::SendOutcome send_page(http::RequestPtr request, BrowsePage page, std::string_view policy) {
  // A page cut by a limit of the moment is never kept by a validator.
  if (!page.complete) page.etag.reset();
  if (page.etag) {
    // Only the first If-None-Match counts, compared byte for byte: the tags
    // the pages give are never listed, so a list is no match.
    for (const http::Header& h : request->headers()) {
      if (!http::header_name_equals(h.name, "If-None-Match")) continue;
      if (h.value == *page.etag) {
        http::Response not_modified = http::static_asset_headers(*page.etag, policy);
        return http::send_empty_response(std::move(request), std::move(not_modified), 304);
      }
      break;
    }
  }
  http::Response response;
  response.status = page.status;
  response.headers = {{"Content-Type", std::string(http::kHtmlContentType)},
                      {"Cache-Control", std::string(page.complete ? http::kPrivateNoCache : http::kNoStore)},
                      {"Content-Security-Policy", std::string(policy)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  if (page.etag) response.headers.push_back({"ETag", *page.etag});
  if (page.body_omitted) {
    // A HEAD answered without building the page: the length is not known,
    // so the head carries none (the server writes no body for a HEAD).
    response.headers.push_back({"X-Content-Type-Options", std::string(http::kNosniff)});
    const uint16_t status = page.status;
    Result<http::BodyWriter*, IoError> writer = request->respond_streaming(status, std::move(response.headers));
    if (!writer) return http::SendOutcome::failed(std::move(writer.error()));
    Status<IoError> finished = (*writer)->finish();
    request.reset();
    if (!finished) return http::SendOutcome::failed(std::move(finished.error()));
    return http::SendOutcome::written(status, 0);
  }
  response.body = std::move(page.html);
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), page.status, length);
}

}  // namespace

http::SendOutcome serve_browse_page(http::RequestPtr request, const BrowseServing& values, const BrowseRoute& route) {
  BrowseContext ctx = make_browse_context(*request, values);
  const std::string_view policy = browse_page_policy(route, values.browser_writes);
  // A repository that is not visible here (another than the site
  // repository, or one the credential may not read) is answered exactly as a
  // missing one, before anything of it is looked at.
  const RepoFilter visible = make_repo_filter(RepoViewer{values.site_repo, values.grants, values.user});
  if (std::optional<std::string_view> repo = route_repo(route)) {
    if (!visible(*repo)) {
      return send_page(std::move(request), render_no_such_repository(request_chrome_for(ctx)), policy);
    }
  }
  // The permit covers the page's git runs and is given back before the page
  // is sent: a slow reader holds its page's memory, never a permit.
  PageGitGate::Permit permit;
  if (values.page_gate && route_runs_git(route)) {
    permit = values.page_gate->enter(request->queued_at());
    if (!permit) {
      BrowsePage busy = render_pages_busy(request_chrome_for(ctx), values.page_gate->wait_limit());
      return send_html_page(std::move(request), busy.status, std::move(busy.html), kPageBusyRetryAfterSecs);
    }
  }
  ctx.git_done = [&permit] { permit = PageGitGate::Permit(); };
  BrowsePage page = render_browse_page(values.root, route, visible, values.view, ctx);
  permit = PageGitGate::Permit();
  const bool read_git = route_runs_git(route);
  http::SendOutcome sent = send_page(std::move(request), std::move(page), policy);
  // The page and git's output are freed by now; a burst of large pages
  // must not leave its peak resident (memory_return.h).
  if (read_git) return_freed_memory_soon();
  return sent;
}

}  // namespace orvel
