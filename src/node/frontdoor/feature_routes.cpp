#include "node/frontdoor/feature_routes.h"

#include "common/json_text.h"
#include "node/accounts/account_token.h"
#include "node/accounts/accounts_api.h"
#include "node/browse/browse_server.h"
#include "node/frontdoor/account_page_route.h"
#include "node/frontdoor/browser_prepare_route.h"
#include "node/platform/platform_state.h"
#include "node/pages/join_page.h"
#include "node/pages/page_shell.h"
#include "node/pages/people_page.h"

#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/site_links.h"
#include "node/pages/signin_page.h"

namespace orvel {

namespace {

const Notice kAccountsOff{"accounts_disabled", "This node does not run account self-service.",
                          "Sign in with the credential the operator gave you; accounts need the node to be started "
                          "with --accounts-file.",
                          std::nullopt, std::nullopt};

}  // namespace

http::SendOutcome send_notice(http::RequestPtr request, uint16_t status, std::string_view title, Notice notice,
                              const std::vector<NoticeLink>& links, std::optional<uint64_t> retry_after_secs) {
  RequestChrome chrome;
  chrome.theme = http::theme_from_cookie(request->headers());
  std::string page = render_notice_page(title, status, notice, links, chrome);
  return send_html_page(std::move(request), status, std::move(page), retry_after_secs);
}

http::SendOutcome send_json_error_line(http::RequestPtr request, uint16_t status, std::string_view text) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(http::kJsonContentType)});
  response.body = json_text(nlohmann::json{{"error", text}}) + "\n";
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

http::SendOutcome serve_card_png(http::RequestPtr request) {
  return send_notice(std::move(request), 404, "Nothing is served at that address",
                     Notice{"no_such_page", "This node has no card image.", "Start from the node page.", std::nullopt,
                            std::string("/static/card.png")});
}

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

Notice token_notice(std::string what_happened, std::string what_to_do) {
  return Notice{"token", std::move(what_happened), std::move(what_to_do), std::nullopt, std::nullopt};
}

// The page that shows a new token once, with the line that hands it to git's
// credential helper when the request names its host.
std::string render_token_page(const RequestContext& ctx, const std::string& user, const NewAccountToken& made) {
  std::optional<std::string> theme = http::theme_from_cookie(ctx.request->headers());
  PageChrome chrome;
  if (theme) chrome.theme = *theme;
  chrome.here = "/account";
  chrome.session = 1;
  chrome.account_page = ctx.passkeys_enabled;
  chrome.operator_view = ctx.grants && holds_node_write(user, *ctx.grants);
  std::string page = begin_page("orvel: your token", chrome);
  page += "<main><section><h2>Your token</h2>";
  page += "<p class=\"lede\">Copy it now. It is shown once and this node keeps only a hash of it, so nobody -- "
          "including the operator -- can show it to you again.</p>";
  page += "<pre class=\"cmd\">" + escape_html(made.token) + "</pre>";
  if (made.replaced) {
    page += "<p class=\"note\">This replaced the one you had. Anything still using that one is now refused.</p>";
  }
  std::optional<std::string> host = http::header_value(ctx.request->headers(), "Host");
  if (host && http::is_plain_host(*host)) {
    const std::string line = "printf 'protocol=" + ctx.public_scheme + "\\nhost=" + *host + "\\nusername=" + user +
                             "\\npassword=" + made.token + "\\n' | git credential approve";
    page += "<h3>So git stops asking</h3><p>Git will ask for this on every push unless it has somewhere to keep it. "
            "macOS and Windows come with somewhere; on Linux, run <code>git config --global credential.helper</code> "
            "first to check you have one.</p>";
    page += "<pre class=\"cmd\">" + escape_html(line) + "</pre>";
  }
  append_next_callout(page, "Your token is kept now. <a href=\"/r/\">Open a repository</a> to read the reviews you "
                            "were granted.");
  page += "<p><span class=\"pill\"><a href=\"/account\">back to your account</a></span></p></section>";
  page += "</main><footer>Every write here is a signed operation.</footer></body></html>";
  return page;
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

http::SendOutcome handle_account_token(RequestContext& ctx, const std::string& user) {
  if (ctx.request->method() != "POST") {
    return send_notice(std::move(ctx.request), 405, "Not a page",
                       token_notice("A token is made by pressing the button on your account page.",
                                    "Open /account and use the form there."));
  }
  std::shared_ptr<AccountStore> store = ctx.accounts ? ctx.accounts->store() : nullptr;
  if (!store) {
    return send_notice(std::move(ctx.request), 503, "Account self-service is off",
                       token_notice("This node was started without an accounts file.",
                                    "Ask the operator to start the daemon with --accounts-file."));
  }
  Result<NewAccountToken, TokenRefusal> made = replace_account_token(*store, user);
  if (!made && made.error().status == 404) {
    return send_notice(std::move(ctx.request), 404, "No token for this credential",
                       token_notice("Only an issued account can hold a token, and yours is not one.",
                                    "An operator credential from the auth file already is a password; use it."));
  }
  if (!made) {
    return send_notice(std::move(ctx.request), 500, "The token was not kept",
                       token_notice("This node could not write its accounts file, so no new token was made: " +
                                        made.error().message,
                                    "Your old token, if you had one, still works. Try again later, or tell the "
                                    "operator."));
  }
  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "private, no-store"},
                      {"Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
                       "base-uri 'none'"},
                      {"Referrer-Policy", "same-origin"}};
  response.body = render_token_page(ctx, user, *made);
  const uint64_t length = response.body.size();
  return http::send_response(std::move(ctx.request), std::move(response), 200, length);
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
  in.repositories = [root = ctx.root] { return list_repositories(root, [](std::string_view) { return true; }); };
  return handle_people_page(std::move(ctx.request), in);
}

http::SendOutcome handle_theme(RequestContext& ctx) {
  http::Response response;
  response.status = 303;
  response.headers = {{"Location", http::local_return_path(ctx.request->target())},
                      {"Cache-Control", std::string(http::kNoStore)}};
  return http::send_empty_response(std::move(ctx.request), std::move(response), 303);
}

http::SendOutcome handle_status_page(RequestContext& ctx, const std::string&) {
  return send_notice(std::move(ctx.request), 503, "This node has no view to show",
                     Notice{"platform_disabled", "This node runs without an op log, so it holds no view of its state.",
                            "Ask the operator to start the node with --keys-file; the repositories are served either "
                            "way.",
                            std::nullopt, std::nullopt});
}

nlohmann::json build_actor_profile(const nlohmann::json&, const std::string& channel) {
  return nlohmann::json{{"channel", channel}, {"format_version", 1}};
}

http::SendOutcome serve_profile_page(http::RequestPtr request, const std::string&, const nlohmann::json&) {
  return send_no_such_actor(std::move(request));
}

http::SendOutcome send_no_such_actor(http::RequestPtr request) {
  return send_notice(std::move(request), 404, "No actor here",
                     Notice{"no_such_actor", "This node knows no actor by that name.",
                            "Check the channel in the address; actors are named by the channel they sign on.",
                            std::nullopt, std::nullopt});
}

http::SendOutcome route_accounts_api(RequestContext& ctx, const std::string& user,
                                     const std::optional<std::string>& invite_id) {
  AccountsApiContext api;
  api.store = ctx.accounts ? ctx.accounts->store() : nullptr;
  api.passkeys_enabled = ctx.passkeys_enabled;
  api.user = user;
  api.invite_id = invite_id;
  api.grants = ctx.grants;
  api.body_limit = ctx.api_body_limit;
  api.scheme = ctx.public_scheme;
  Result<http::SendOutcome, IoError> sent = route_accounts_api(std::move(ctx.request), api);
  if (!sent) return http::SendOutcome::failed(std::move(sent.error()));
  return std::move(*sent);
}

void add_join_url(uint16_t status, nlohmann::json& body, const std::optional<std::string>& base_url,
                  std::string_view member) {
  if (status != 200 || !base_url || !body.is_object()) return;
  auto it = body.find(std::string(member));
  if (it == body.end() || !it->is_string()) return;
  const std::string& credential = it->get_ref<const std::string&>();
  const size_t colon = credential.find(':');
  if (colon == std::string::npos) return;
  body["join_url"] = *base_url + "/join?i=" + credential.substr(0, colon) + "&k=" + credential.substr(colon + 1);
}

http::SendOutcome prepare_browser_op(RequestContext& ctx, const std::string& user) {
  return serve_browser_prepare(ctx, user);
}

http::SendOutcome serve_browse_page(RequestContext& ctx, const std::string& user, const BrowseRoute& parsed) {
  std::optional<BrowseRoute> route = parsed;
  if (ctx.site_repo) {
    route = route_for_site_repo(std::move(*route), *ctx.site_repo);
    if (!route) {
      RequestChrome chrome;
      chrome.theme = http::theme_from_cookie(ctx.request->headers());
      chrome.docs_url = http::read_docs_url(ctx.root);
      BrowsePage page = render_no_such_repository(chrome);
      return send_html_page(std::move(ctx.request), page.status, std::move(page.html));
    }
  }
  BrowseServing values;
  values.site_repo = ctx.site_repo;
  values.root = ctx.root;
  values.user = user;
  values.scheme = ctx.public_scheme;
  values.grants = ctx.grants;
  if (ctx.platform) values.view = ViewAccess{ctx.platform->cells.view, ctx.accounts};
  values.browser_writes = ctx.browser_writes;
  values.accounts_configured = ctx.accounts != nullptr;
  values.passkeys = ctx.passkeys_enabled;
  return serve_browse_page(std::move(ctx.request), values, *route);
}

std::pair<uint16_t, std::string> handle_search_api(RequestContext&, const std::string&) {
  return {503, R"({"error":"search is not enabled on this node"})"};
}

}  // namespace orvel
