#include "node/frontdoor/router.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/frontdoor/api_router.h"
#include "node/frontdoor/authentication.h"
#include "node/frontdoor/client_script.h"
#include "node/frontdoor/feature_routes.h"
#include "node/frontdoor/health.h"
#include "node/frontdoor/signin_endpoints.h"
#include "node/mergequeue/queue_run.h"
#include "node/repos/git_gateway.h"
#include "node/http/internal_token.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/request_log.h"
#include "node/http/request_paths.h"
#include "node/http/site_links.h"

namespace orvel {

namespace {

using http::SendOutcome;

void record(const RequestContext& ctx, std::string_view method, std::string_view log_path,
            std::chrono::steady_clock::time_point started, std::string_view user, const SendOutcome& outcome) {
  http::LoggedAnswer answer;
  if (outcome.is_written()) {
    answer.status = outcome.status();
    answer.bytes = outcome.bytes();
  } else {
    answer.write_error = *outcome.error();
  }
  http::RequestFacts facts{method, log_path, started, *ctx.metrics};
  http::log_request(facts, ctx.request_log.get(), user, answer);
}

SendOutcome serve_client_script(http::RequestPtr request) {
  const std::string& tag = script_etag();
  std::optional<std::string> if_none_match = http::header_value(request->headers(), "If-None-Match");
  if (if_none_match && *if_none_match == tag) {
    return http::send_empty_response(std::move(request), http::static_asset_headers(tag, http::kPagePolicy), 304);
  }
  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                      {"ETag", tag},
                      {"Cache-Control", std::string(http::kPrivateNoCache)},
                      {"Content-Security-Policy", std::string(http::kPagePolicy)},
                      {"Referrer-Policy", std::string(http::kSameOrigin)}};
  response.body = std::string(client_script());
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 200, length);
}

SendOutcome serve_text(http::RequestPtr request, std::string_view text, std::optional<std::string> cache_control) {
  http::Response response;
  response.status = 200;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  if (cache_control) response.headers.push_back({"Cache-Control", std::move(*cache_control)});
  response.body = std::string(text);
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), 200, length);
}

SendOutcome send_plain_json(http::RequestPtr request, uint16_t status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", std::string(http::kJsonContentType)});
  response.body = std::move(body);
  uint64_t length = response.body.size();
  return http::send_response(std::move(request), std::move(response), status, length);
}

SendOutcome serve_profile_api(RequestContext& ctx, const std::string& user) {
  std::optional<std::string> raw = http::raw_query_value(ctx.request->target(), "channel");
  std::optional<std::string> channel = raw ? decode_channel_path(*raw) : std::nullopt;
  if (!channel) return send_plain_json(std::move(ctx.request), 400, R"({"error":"channel is required"})");
  if (!ctx.platform) {
    return send_plain_json(std::move(ctx.request), 503,
                           R"({"error":"this node runs no sequencer, so it holds no view to derive a profile from"})");
  }
  Result<std::string, std::string> view = fetch_view_json(*ctx.platform, ctx.grants.get(), user);
  nlohmann::json doc;
  std::string parse_error;
  if (view) {
    try {
      doc = nlohmann::json::parse(*view);
    } catch (const nlohmann::json::exception& e) {
      parse_error = e.what();
    }
  } else {
    parse_error = view.error();
  }
  if (!parse_error.empty()) {
    return send_plain_json(std::move(ctx.request), 500,
                           nlohmann::json{{"error", "the view did not parse: " + parse_error}}.dump());
  }
  return send_plain_json(std::move(ctx.request), 200,
                         build_actor_profile(doc, *channel).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n");
}

SendOutcome serve_actor_page(RequestContext& ctx, std::string_view route_path, const std::string& user) {
  std::optional<std::string> channel = decode_channel_path(route_path.substr(3));
  if (ctx.platform && channel) {
    Result<std::string, std::string> view = fetch_view_json(*ctx.platform, ctx.grants.get(), user);
    if (view) {
      nlohmann::json doc = nlohmann::json::parse(*view, nullptr, false);
      if (!doc.is_discarded()) {
        return serve_profile_page(std::move(ctx.request), *channel, build_actor_profile(doc, *channel));
      }
    }
  }
  return send_no_such_actor(std::move(ctx.request));
}

SendOutcome serve_git_gateway(RequestContext& ctx, const std::string& user, bool limited) {
  GitGatewayContext git;
  git.root = ctx.root;
  git.grants = ctx.grants.get();
  git.user = user;
  git.platform_on = ctx.platform != nullptr;
  git.listen_scheme = ctx.listen_scheme;
  git.port = ctx.port;
  git.internal_token = ctx.internal_token;
  git.push_limit = limited ? ctx.quota_push_bytes : 0;
  Result<SendOutcome, IoError> outcome = route_git_gateway(git, std::move(ctx.request));
  if (!outcome) return SendOutcome::failed(std::move(outcome.error()));
  return std::move(*outcome);
}

// Items 4 to 23, for an authenticated request (or an internal one).
SendOutcome route_authenticated(RequestContext& ctx, const Authenticated& who, bool internal,
                                std::string_view method, std::string_view log_path, std::string_view route_path) {
  const std::string target = ctx.request->target();
  const std::string& user = who.user;
  const bool credentials_required = ctx.credentials_configured;

  // 4. Internal endpoints.
  if ((target.starts_with("/api/git-update") || target.starts_with("/api/git-abort")) && !internal) {
    return send_json_error_line(std::move(ctx.request), 403, "internal endpoint");
  }
  // 5. Health.
  if (method == "GET" && (target == "/readyz" || target == "/healthz" || target == "/metrics")) {
    HealthInputs inputs{ctx.root, ctx.platform.get(), ctx.min_free_bytes, ctx.metrics.get(), ctx.started_at};
    return serve_health(std::move(ctx.request), target, inputs);
  }
  // 6. Per-user rate limit.
  const bool limits_configured = ctx.rate_buckets || ctx.quota_push_bytes != 0 || ctx.quota_workspaces != 0;
  const bool node_grant =
      ctx.grants && acl_allows(*ctx.grants, user, GrantTarget::node(), GrantLevel::Auditor);
  const bool limited = limits_configured && credentials_required && !internal && !node_grant;
  if (ctx.rate_buckets && limited) {
    if (std::optional<http::Throttled> wait = http::take_rate_token(*ctx.rate_buckets, user, log_path)) {
      if (http::is_page_path(log_path)) {
        http::RateLimitNotice n = http::rate_limited_notice(wait->retry_after_secs);
        return send_notice(std::move(ctx.request), 429, n.title,
                           Notice{n.code, n.what_happened, n.what_to_do, n.expected, n.found}, {},
                           wait->retry_after_secs);
      }
      http::Response reply = http::rate_limited_reply(log_path, wait->retry_after_secs);
      uint16_t status = reply.status;
      uint64_t length = reply.body.size();
      return http::send_response(std::move(ctx.request), std::move(reply), status, length);
    }
  }
  // 7. An unredeemed invite may only be redeemed.
  std::optional<std::string> invite_id;
  if (who.credential == Authenticated::Credential::Invite) {
    if (method == "POST" && target == "/api/accounts/redeem") {
      invite_id = user;
    } else if (http::is_page_path(target)) {
      return send_notice(std::move(ctx.request), 403, "That invite is not an account yet",
                         Notice{"invite_only",
                                "The credential you signed in with is an unredeemed invite. An invite may do exactly "
                                "one thing — become an account — and it holds no grants until it does.",
                                "Redeem it once, with the invite as the credential: POST /api/accounts/redeem. It "
                                "answers with a token; sign in with that and this page will open. Invites expire and "
                                "are single-use, so do it now rather than later.",
                                std::string("an account token"), std::string("an unredeemed invite")});
    } else {
      return send_json_error_line(std::move(ctx.request), 403, "an invite may only be redeemed");
    }
  }
  // 8. Browser-signed ops.
  if (log_path == "/api/prepare") {
    if (ctx.browser_writes) return prepare_browser_op(ctx, user);
    return send_plain_json(std::move(ctx.request), 403,
                           R"({"error":"browser writes are disabled; use the signed CLI"})");
  }
  // 9 to 11. Account pages.
  if (log_path == "/account/token") return handle_account_token(ctx, user);
  if (log_path == "/account") {
    if (ctx.passkeys_enabled) return serve_account_page(ctx, user);
    return send_notice(std::move(ctx.request), 503, "Passkeys are not enabled",
                       Notice{"passkeys_disabled", "This node does not offer passkeys.",
                              "Ask the operator to start the node with --passkeys; until then, sign in with the "
                              "credential you were given.",
                              std::string("a node with passkeys enabled"), std::string("a passkey enrollment page")});
  }
  if (log_path == "/people") return handle_people_page(ctx, user);
  // 12. Account API.
  if (log_path == "/api/accounts" || target.starts_with("/api/accounts/")) {
    return route_accounts_api(ctx, user, invite_id);
  }
  const std::string_view before_query = std::string_view(target).substr(0, target.find('?'));
  // 13. Search.
  if (before_query == "/api/search") {
    auto [status, body] = handle_search_api(ctx, user);
    return send_plain_json(std::move(ctx.request), status, std::move(body));
  }
  // 14. Profile API.
  if (before_query == "/api/profile") return serve_profile_api(ctx, user);
  // 15. Schema.
  if (before_query == "/api/schema") {
    return send_plain_json(std::move(ctx.request), 200,
                           serve_schema(ctx.accounts != nullptr, ctx.grants != nullptr, ctx.platform != nullptr));
  }
  // 16. Documents.
  if (target == "/sync.md") return serve_text(std::move(ctx.request), sync_md(), std::nullopt);
  if (target == "/llms.txt") return serve_text(std::move(ctx.request), llms_txt(), std::nullopt);
  // 17 to 19.
  if (route_path == "/theme") return handle_theme(ctx);
  if (route_path == "/status") return handle_status_page(ctx, user);
  if (route_path.size() >= 3 && route_path.starts_with("/p/")) return serve_actor_page(ctx, route_path, user);
  // 20. Browse routes.
  if (std::optional<BrowseRoute> route = parse_browse_route(target)) return serve_browse_page(ctx, user, *route);
  // 21. The platform API. A queue round is a write that a page from another
  // origin must not trigger: refused before its body is read.
  if (method == "POST" && target == "/api/queue/run") {
    if (std::optional<ApiReply> refused = queue_run_origin_refusal(ctx.request->headers(), ctx.public_scheme))
      return http::send_json(std::move(ctx.request), refused->status, std::move(refused->body));
  }
  if (target.starts_with("/api/")) {
    return route_api(ctx, user, internal ? nullptr : ctx.grants.get(), limited ? ctx.quota_workspaces : 0);
  }
  // 22. Unknown address.
  if (!http::split_git_path(target) && (method == "GET" || method == "HEAD")) {
    return send_notice(std::move(ctx.request), 404, "Nothing is served at that address",
                       Notice{"no_such_page",
                              "This node answers on a small, fixed set of addresses, and that is not one of them.",
                              "Start from the node page and follow links; every address this surface has is "
                              "reachable from one of the two below. A clone URL is different — it ends in .git.",
                              std::string("/ for node state, /r/ for repositories, /api/… for the JSON surface"),
                              std::string(log_path)},
                       {{"/", "node state"}, {"/r/", "repositories"}});
  }
  // 23. The git gateway.
  return serve_git_gateway(ctx, user, limited);
}

}  // namespace

PublicEndpoint public_endpoint(std::string_view method, std::string_view route_path, const http::Headers& headers,
                               const PublicGroupSettings& settings, http::SessionStore& sessions) {
  using Public = PublicEndpoint;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (route_path == "/signin" && get) return Public::SigninPage;
  if (route_path == "/signin" && post) return Public::FormSignin;
  if (route_path == "/api/signout" && post) return Public::Signout;
  if (settings.passkeys_enabled && route_path == "/api/signin/challenge" && post) return Public::PasskeyChallenge;
  if (settings.passkeys_enabled && route_path == "/api/signin" && post) return Public::PasskeySignin;
  if (settings.accounts && route_path == "/api/access" && post) return Public::AccessRequest;
  if (settings.accounts && route_path == "/api/access/challenge" && post) return Public::AccessChallenge;
  if (route_path == "/robots.txt" && get) return Public::Robots;
  if (route_path == "/join" && (get || post)) return Public::Join;
  if (route_path == "/static/card.png" && get) return Public::Card;
  if ((route_path == "/" || route_path == "/index.html") && get && settings.credentials_required &&
      !http::header_value(headers, "Authorization") && !http::has_live_session(headers, sessions)) {
    return Public::Join;
  }
  return Public::None;
}

bool is_internal_request(std::string_view raw_url, const http::Headers& headers, std::string_view token) {
  if (!raw_url.starts_with("/api/git-update") && !raw_url.starts_with("/api/git-abort")) return false;
  std::optional<std::string> presented = http::header_value(headers, "X-Orvel-Internal");
  return presented && internal_token_matches(token, *presented);
}

void route_request(RequestContext ctx) {
  const auto started = std::chrono::steady_clock::now();
  const std::string method = ctx.request->method();
  const std::string target = ctx.request->target();
  const std::string log_path = target.substr(0, target.find('?'));
  const std::string route_path = target.substr(0, target.find_first_of("?#"));

  // 1. The client script.
  if (log_path == "/static/webauthn.js") {
    SendOutcome outcome = serve_client_script(std::move(ctx.request));
    record(ctx, method, log_path, started, "anon", outcome);
    return;
  }

  // 2. The public group.
  using Public = PublicEndpoint;
  const bool credentials_required = ctx.credentials_configured;
  const Public pub = public_endpoint(method, route_path, ctx.request->headers(),
                                     PublicGroupSettings{ctx.passkeys_enabled, ctx.accounts != nullptr,
                                                         credentials_required},
                                     *ctx.sessions);
  if (pub != Public::None) {
    SendOutcome outcome = SendOutcome::written(0, 0);
    if (std::optional<http::Throttled> wait = http::admit_public_request(*ctx.public_limiter, *ctx.request)) {
      http::Response reply = http::public_limit_reply(*wait);
      uint64_t length = reply.body.size();
      outcome = http::send_response(std::move(ctx.request), std::move(reply), 429, length);
    } else {
      switch (pub) {
        case Public::SigninPage: outcome = serve_signin_page(ctx); break;
        case Public::FormSignin: outcome = serve_form_signin(ctx); break;
        case Public::Signout: outcome = serve_signout(ctx); break;
        case Public::PasskeyChallenge: outcome = serve_passkey_challenge(ctx); break;
        case Public::PasskeySignin: outcome = serve_passkey_signin(ctx); break;
        case Public::AccessChallenge: outcome = serve_access_challenge(ctx); break;
        case Public::AccessRequest: outcome = serve_access_request(ctx); break;
        case Public::Robots:
          outcome = serve_text(std::move(ctx.request), kRobotsTxt, std::string("public, max-age=3600"));
          break;
        case Public::Join: outcome = handle_join_page(ctx, route_path); break;
        case Public::Card: outcome = serve_card_png(std::move(ctx.request)); break;
        case Public::None: break;
      }
    }
    record(ctx, method, log_path, started, "anon", outcome);
    return;
  }

  // 3. Authentication.
  const bool internal = is_internal_request(target, ctx.request->headers(), ctx.internal_token);
  Authenticated who = authenticate(ctx.request->headers(), ctx.auth_users.get(), ctx.accounts.get(), *ctx.sessions);
  if (credentials_required && who.credential == Authenticated::Credential::None && !internal) {
    SendOutcome outcome = answer_unauthenticated(std::move(ctx.request), ctx.passkeys_enabled);
    record(ctx, method, log_path, started, "anon", outcome);
    return;
  }
  SendOutcome outcome = route_authenticated(ctx, who, internal, method, log_path, route_path);
  record(ctx, method, log_path, started, who.user, outcome);
}

void run_request_thread(RequestContext context) { route_request(std::move(context)); }

void answer_without_thread(RequestContext ctx) {
  const auto started = std::chrono::steady_clock::now();
  const std::string method = ctx.request->method();
  const std::string target = ctx.request->target();
  http::Response response;
  response.status = 503;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}};
  response.body = "the node is too busy to take this request; retry in 1s\n";
  uint64_t length = response.body.size();
  SendOutcome outcome = http::send_response(std::move(ctx.request), std::move(response), 503, length);
  record(ctx, method, target.substr(0, target.find('?')), started, "anon", outcome);
}

}  // namespace orvel
