/*
 * Adapts one RequestContext to the page and API handlers: a route typically copies the settings it
 * needs into the handler's own input type and moves ctx.request into the call that answers. That
 * move ends ctx's hold on the request, so a route answers once. Accounts, sessions, grants, the
 * platform and the page gate can be absent, and the routes pass that on or skip the step. Errors
 * go out as HTML notices, with or without the signed-in reader's chrome, or as one line of JSON.
 * The search route enters the page gate itself, while the browse route hands the gate to its
 * handler.
 */
#include "node/frontdoor/feature_routes.h"

#include "common/json_text.h"
#include "common/memory_return.h"
#include "node/accounts/account_token.h"
#include "node/accounts/accounts_api.h"
#include "node/browse/browse_server.h"
#include "node/frontdoor/account_page_route.h"
#include "node/frontdoor/browser_prepare_route.h"
#include "node/browse/search_api.h"
#include "node/platform/platform_state.h"
#include "node/pages/join_page.h"
#include "node/pages/page_shell.h"
#include "node/pages/people_page.h"

#include "node/http/percent_decoding.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/session_store.h"
#include "node/http/site_links.h"
#include "node/pages/card_image.h"
#include "node/pages/signin_page.h"
#include "node/pages/theme_switch.h"
#include "node/pages/token_page.h"
#include "node/pages/view/view_pages.h"

namespace orvel {

namespace {

const Notice kAccountsOff{"accounts_disabled", "This node does not run account self-service.",
                          "Sign in with the credential the operator gave you; accounts need the node to be started "
                          "with --accounts-file.",
                          std::nullopt, std::nullopt};

}  // namespace

// Works where no user is known, as for a refused cross-origin form: the chrome carries only the
// theme from the cookie. send_reader_notice() is the variant for a known user. The page is
// rendered into its own string before the request moves on, because the theme is read from the
// request's headers. `retry_after_secs` goes to send_html_page() and plays no part in the page
// text.
http::SendOutcome send_notice(http::RequestPtr request, uint16_t status, std::string_view title, Notice notice,
                              const std::vector<NoticeLink>& links, std::optional<uint64_t> retry_after_secs) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request->headers());
  std::string page = render_notice_page(title, status, notice, links, chrome);
  return send_html_page(std::move(request), status, std::move(page), retry_after_secs);
}

// Dereferences ctx.request, so the context must still hold the request when this is called. The
// grants go in as a bare pointer, null on a node without an ACL, and ctx.grants keeps the
// ownership.
RequestChrome reader_chrome_of(const RequestContext& ctx, const std::string& user) {
  return reader_chrome(*ctx.request, ctx.root, ChromeReader{user, ctx.grants.get(), ctx.passkeys_enabled});
}

// Renders while ctx still holds the request, since reader_chrome_of() reads it, and only then
// moves the request out. The caller must not use ctx.request afterwards.
http::SendOutcome send_reader_notice(RequestContext& ctx, const std::string& user, uint16_t status,
                                     std::string_view title, Notice notice, const std::vector<NoticeLink>& links,
                                     std::optional<uint64_t> retry_after_secs) {
  std::string page = render_notice_page(title, status, notice, links, reader_chrome_of(ctx, user));
  return send_html_page(std::move(ctx.request), status, std::move(page), retry_after_secs);
}

// Builds the response by hand instead of calling send_html_page(), because a 405 needs an extra
// header. No user is passed in, so the chrome carries the theme alone.
http::SendOutcome refuse_page_method(http::RequestPtr request) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request->headers());
  // Made before the request is moved away, because it quotes the method. The last two fields set
  // what was expected beside what arrived: a DELETE shows "GET or HEAD" against "DELETE".
  const Notice notice{"method_not_allowed",
                      "This address is a page. It is read with GET or HEAD, and nothing changes through it.",
                      "Open it with GET, as a browser does. Writes go through the signed-op API under /api/.",
                      std::string("GET or HEAD"), request->method()};
  http::Response response =
      html_page_response(405, render_notice_page("That address is a page to read", 405, notice, {}, chrome));
  // HTTP requires an Allow header on a 405. Its list must agree with the methods the notice names.
  response.headers.push_back({"Allow", "GET, HEAD"});
  // Taken before the send call, where the body is moved along with the response and its size could
  // no longer be relied on.
  const uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 405, length);
}

// For clients that read JSON and not pages. Status and length are passed to send_response() beside
// the response itself, so both must match what the response holds.
http::SendOutcome send_json_error_line(http::RequestPtr request, uint16_t status, std::string_view text,
                                       std::vector<http::Header> extra_headers) {
  http::Response response;
  response.status = status;
  response.headers = std::move(extra_headers);
  // Content-Type is set here and placed first, so callers pass only what is extra, as
  // serve_search_api() does with Retry-After. A Content-Type among `extra_headers` would appear
  // twice.
  response.headers.insert(response.headers.begin(), {"Content-Type", std::string(http::kJsonContentType)});
  // The inner braces form a pair that starts with a string, which the JSON library turns into an
  // object with the single key "error". The closing newline counts towards the length below.
  response.body = json_text(nlohmann::json{{"error", text}}) + "\n";
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

// Shares its name with the handler it calls: the overload is chosen by the first argument, a
// request pointer there and a context here, so this does not call itself. The store is null when
// the node has no accounts, and the handler has to answer for that case.
http::SendOutcome handle_join_page(RequestContext& ctx, std::string_view route_path) {
  JoinPageInputs in;
  in.store = ctx.accounts ? ctx.accounts->store() : nullptr;
  in.path = route_path;
  in.ssh_keys = ctx.ssh_keys_enabled;
  in.passkeys = ctx.passkeys_enabled;
  in.sessions = ctx.sessions.get();
  in.scheme = ctx.public_scheme;
  in.root = ctx.root;
  return handle_join_page(std::move(ctx.request), in);
}

namespace {

// Leaves the expected and actual fields empty; refuse_cross_origin_form() fills them, so it builds
// its Notice directly.
Notice token_notice(std::string what_happened, std::string what_to_do) {
  return Notice{"token", std::move(what_happened), std::move(what_to_do), std::nullopt, std::nullopt};
}

// The status page, the profile API and the profile page share this, so they work from the same
// user, grants, site repository and chrome. A setting added here reaches all three.
ViewPageInputs view_page_inputs(const RequestContext& ctx, const std::string& user) {
  ViewPageInputs in;
  in.platform = ctx.platform;
  in.cache = ctx.status_cache;
  in.accounts = ctx.accounts;
  in.user = user;
  in.grants = ctx.grants;
  in.root = ctx.root;
  in.site_repo = ctx.site_repo;
  in.chrome = reader_chrome_of(ctx, user);
  return in;
}

}  // namespace

http::SendOutcome refuse_cross_origin_token(http::RequestPtr request) {
  return send_notice(std::move(request), 403, "Cross-origin write refused",
                     token_notice("That form was submitted from another site.",
                                  "Open this node's own account page and try again."));
}

http::SendOutcome refuse_cross_origin_form(http::RequestPtr request) {
  return send_notice(std::move(request), 403, "Cross-origin write refused",
                     Notice{"cross_origin", "That form was submitted from another site.",
                            "Open this node's own page and try again.", std::string("a form on this node"),
                            std::string("a form somewhere else")});
}

// Turns the context into a TokenRequest. A null store stands for a node without accounts and a
// null session pointer for one without sessions.
http::SendOutcome handle_account_token(RequestContext& ctx, const std::string& user) {
  TokenRequest in;
  in.store = ctx.accounts ? ctx.accounts->store() : nullptr;
  in.user = user;
  in.grants = ctx.grants.get();
  in.root = ctx.root;
  in.scheme = ctx.public_scheme;
  in.sessions = ctx.sessions.get();
  // The null check comes first because the session store is dereferenced after it; without
  // sessions the answer is false. The headers are read here, before the next statement gives the
  // request away.
  in.via_session = ctx.sessions && http::has_live_session(ctx.request->headers(), *ctx.sessions);
  return orvel::handle_account_token(std::move(ctx.request), in);
}

http::SendOutcome serve_account_page(RequestContext& ctx, const std::string& user) {
  return send_account_page(ctx, user);
}

http::SendOutcome handle_people_page(RequestContext& ctx, const std::string& user) {
  PeoplePageInputs in;
  in.store = ctx.accounts ? ctx.accounts->store() : nullptr;
  in.grants = ctx.grants.get();
  in.user = user;
  in.root = ctx.root;
  in.scheme = ctx.public_scheme;
  in.body_limit = ctx.api_body_limit;
  in.passkeys = ctx.passkeys_enabled;
  // Repositories are listed only if the page calls this function, so a request that never needs
  // the list does not pay for it. `root` is captured by value, so the function does not depend on
  // ctx. The filter admits every name: grants do not narrow this list.
  in.repositories = [root = ctx.root] { return list_repositories(root, [](std::string_view) { return true; }); };
  return handle_people_page(std::move(ctx.request), in);
}

// Everything taken from the target is worked out before the final call, which gives the request
// away.
http::SendOutcome handle_theme(RequestContext& ctx) {
  // The choice compares exactly, so its value is only percent-decoded, not trimmed.
  const std::optional<std::string> raw_set = http::raw_query_value(ctx.request->target(), "set");
  // A missing value and one that does not decode both end as "no choice", and the handler sees no
  // difference. A value such as "dark%20" decodes to "dark" plus a space, and that space is kept.
  const std::optional<std::string> set = raw_set ? http::decode_path_segment(*raw_set) : std::nullopt;
  const std::string to = http::local_return_path(ctx.request->target());
  // A view into `set`, which outlives the call below. It stays empty when there is no choice, so
  // the handler can tell that from an empty string.
  std::optional<std::string_view> set_view;
  if (set) set_view = *set;
  return orvel::handle_theme(std::move(ctx.request), set_view, to, ctx.public_scheme);
}

http::SendOutcome handle_status_page(RequestContext& ctx, const std::string& user) {
  return orvel::handle_status_page(std::move(ctx.request), view_page_inputs(ctx, user));
}

http::SendOutcome handle_profile_api(RequestContext& ctx, const std::string& user) {
  return serve_profile_api(std::move(ctx.request), view_page_inputs(ctx, user));
}

http::SendOutcome handle_profile_page(RequestContext& ctx, std::string_view tail, const std::string& user) {
  return serve_profile_page(std::move(ctx.request), tail, view_page_inputs(ctx, user));
}

// Translates between two ways of reporting failure: the accounts API returns a Result that may
// hold an IoError, while the router expects a SendOutcome.
http::SendOutcome route_accounts_api(RequestContext& ctx, const std::string& user,
                                     const std::optional<std::string>& invite_id,
                                     const std::string& invite_secret) {
  AccountsApiContext api;
  api.store = ctx.accounts ? ctx.accounts->store() : nullptr;
  api.passkeys_enabled = ctx.passkeys_enabled;
  api.user = user;
  api.invite_id = invite_id;
  // The secret is passed on only together with an invite id. Without one, the API's own default
  // stays in place and whatever the caller's string holds is ignored.
  if (invite_id) api.invite_secret = invite_secret;
  api.grants = ctx.grants;
  api.body_limit = ctx.api_body_limit;
  api.scheme = ctx.public_scheme;
  Result<http::SendOutcome, IoError> sent = route_accounts_api(std::move(ctx.request), api);
  // An I/O error becomes a failed outcome and not an HTTP error reply, since the request was
  // already given to the API call.
  if (!sent) return http::SendOutcome::failed(std::move(sent.error()));
  return std::move(*sent);
}

// Adds a ready-made link to a successful reply whose `member` holds a credential of the form
// id:secret. With any precondition unmet, such as another status, no base URL, a body that is not
// an object, a member that is absent or not a string, or no colon, the body stays as it was.
void add_join_url(uint16_t status, nlohmann::json& body, const std::optional<std::string>& base_url,
                  std::string_view member) {
  if (status != 200 || !base_url || !body.is_object()) return;
  auto it = body.find(std::string(member));
  if (it == body.end() || !it->is_string()) return;
  const std::string& credential = it->get_ref<const std::string&>();
  const size_t colon = credential.find(':');
  if (colon == std::string::npos) return;
  // Only the first colon splits: "id7:a:b" has it at index 3 and gives "/join?i=id7&k=a:b" after
  // the base URL. Both halves are inserted without percent-encoding. `credential` refers into
  // `body`, and C++17 builds the right-hand side before the new key is inserted. An existing
  // join_url is replaced.
  body["join_url"] = *base_url + "/join?i=" + credential.substr(0, colon) + "&k=" + credential.substr(colon + 1);
}

http::SendOutcome prepare_browser_op(RequestContext& ctx, const std::string& user) {
  return serve_browser_prepare(ctx, user);
}

// Serves a parsed browse route. On a node bound to one repository the route is first rewritten for
// it, and a route that does not fit gets the "no such repository" page with that page's own
// status.
http::SendOutcome serve_browse_page(RequestContext& ctx, const std::string& user, const BrowseRoute& parsed) {
  // A copy, because `parsed` is const and the rewrite below consumes its argument. It is optional
  // so that the rewrite can report "no match"; past that check it always holds a route.
  std::optional<BrowseRoute> route = parsed;
  if (ctx.site_repo) {
    route = route_for_site_repo(std::move(*route), *ctx.site_repo);
    if (!route) {
      BrowsePage page = render_no_such_repository(reader_chrome_of(ctx, user));
      return send_html_page(std::move(ctx.request), page.status, std::move(page.html));
    }
  }
  BrowseServing values;
  values.site_repo = ctx.site_repo;
  values.root = ctx.root;
  values.user = user;
  values.scheme = ctx.public_scheme;
  values.grants = ctx.grants;
  // Without a platform `values.view` keeps its default, so the handler can tell that there are no
  // view cells. Of the reviewers file only its presence is passed on, not its content.
  if (ctx.platform) {
    values.view = ViewAccess{ctx.platform->cells.view, ctx.accounts, ctx.platform->reviewers_file.has_value()};
  }
  values.browser_writes = ctx.browser_writes;
  values.accounts_configured = ctx.accounts != nullptr;
  values.passkeys = ctx.passkeys_enabled;
  values.page_gate = ctx.page_gate;
  return serve_browse_page(std::move(ctx.request), values, *route);
}

// Runs a search under the page gate and answers in JSON. The permit is declared outside the `if`
// so that it lasts through the search; on a node without a gate it stays empty and the search runs
// without a limit here.
http::SendOutcome serve_search_api(RequestContext& ctx, const std::string& user) {
  PageGitGate::Permit permit;
  if (ctx.page_gate) {
    // The gate is given the time the request was queued, not the present time. An empty permit
    // means no place was granted, and the 503 goes out before any search starts.
    permit = ctx.page_gate->enter(ctx.request->queued_at());
    if (!permit) {
      return send_json_error_line(std::move(ctx.request), 503,
                                  "the node is already running as many page and search reads of git as it allows "
                                  "at once; retry after a few seconds",
                                  {{"Retry-After", std::to_string(kPageBusyRetryAfterSecs)}});
    }
  }
  // The filter is built from the site repository, the grants and the user, so it applies this
  // viewer's limits to the search. The target is read here, while ctx still holds the request.
  auto [status, body] = handle_search_api(ctx.root, make_repo_filter(RepoViewer{ctx.site_repo, ctx.grants, user}),
                                           search_api_query(ctx.request->target()));
  // Assigning an empty permit gives the place back before the reply is sent. Held until the
  // function returned, it would let a slow client keep other readers of git waiting during the
  // send.
  permit = PageGitGate::Permit();
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(http::kJsonContentType)});
  response.body = std::move(body);
  const uint64_t length = response.body.size();
  // The outcome is kept in a variable so that the memory call can run after the send, once the
  // response body has been handed over, and still before the return.
  http::SendOutcome sent = http::send_response(std::move(ctx.request), std::move(response), status, length);
  return_freed_memory_soon();  // a search holds git's whole output while it runs
  return sent;
}

}  // namespace orvel
