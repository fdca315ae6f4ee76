#include "node/frontdoor/feature_routes.h"

#include "node/http/query_string.h"
#include "node/http/request_headers.h"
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
  response.body = nlohmann::json{{"error", text}}.dump() + "\n";
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

http::SendOutcome serve_card_png(http::RequestPtr request) {
  return send_notice(std::move(request), 404, "Nothing is served at that address",
                     Notice{"no_such_page", "This node has no card image.", "Start from the node page.", std::nullopt,
                            std::string("/static/card.png")});
}

http::SendOutcome handle_join_page(RequestContext& ctx, std::string_view route_path) {
  if (route_path == "/join") {
    return send_notice(std::move(ctx.request), 503, "Account self-service is off", kAccountsOff);
  }
  // The front door of a node that asks for credentials: the way in.
  RenderedPage page =
      render_signin_page(ctx.passkeys_enabled, "/", false, http::theme_from_cookie(ctx.request->headers()));
  return http::send_html_with_script(std::move(ctx.request), page.status, std::move(page.html));
}

http::SendOutcome handle_account_token(RequestContext& ctx, const std::string&) {
  return send_notice(std::move(ctx.request), 503, "Account self-service is off", kAccountsOff);
}

http::SendOutcome serve_account_page(RequestContext& ctx, const std::string&) {
  return send_notice(std::move(ctx.request), 503, "Account self-service is off", kAccountsOff);
}

http::SendOutcome handle_people_page(RequestContext& ctx, const std::string&) {
  return send_notice(std::move(ctx.request), 503, "Account self-service is off", kAccountsOff);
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

http::SendOutcome route_accounts_api(RequestContext& ctx, const std::string&, const std::optional<std::string>&) {
  return http::send_json(std::move(ctx.request), 503,
                         R"({"error":"account self-service is not enabled on this node"})");
}

void add_join_url(uint16_t status, nlohmann::json& body, const std::optional<std::string>& base_url,
                  std::string_view member) {
  if (status != 200 || !base_url || !body.is_object()) return;
  auto it = body.find(std::string(member));
  if (it == body.end() || !it->is_object()) return;
  const nlohmann::json& credential = *it;
  if (!credential.contains("id") || !credential.contains("secret")) return;
  if (!credential["id"].is_string() || !credential["secret"].is_string()) return;
  body["join_url"] = *base_url + "/join?i=" + credential["id"].get<std::string>() +
                     "&k=" + credential["secret"].get<std::string>();
}

http::SendOutcome prepare_browser_op(RequestContext& ctx, const std::string&) {
  return http::send_json(std::move(ctx.request), 503, R"({"error":"platform API not enabled"})");
}

std::optional<BrowseRoute> parse_browse_route(std::string_view) { return std::nullopt; }

http::SendOutcome serve_browse_page(RequestContext& ctx, const std::string&, const BrowseRoute&) {
  return send_notice(std::move(ctx.request), 404, "No repository here",
                     Notice{"no_such_repository", "There is no repository at that address that you may read.",
                            "Check the name in the address.", std::nullopt, std::nullopt});
}

std::pair<uint16_t, std::string> handle_search_api(RequestContext&, const std::string&) {
  return {503, R"({"error":"search is not enabled on this node"})"};
}

std::optional<std::string> decode_channel_path(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::nullopt;
  return std::string(text);
}

}  // namespace orvel
