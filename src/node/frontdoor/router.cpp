#include "node/frontdoor/router.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/debug_string.h"
#include "common/json_text.h"
#include "node/access/grant_table.h"
#include "node/browse/browse_route.h"
#include "node/frontdoor/api_router.h"
#include "node/frontdoor/authentication.h"
#include "node/frontdoor/client_script.h"
#include "node/frontdoor/feature_routes.h"
#include "node/frontdoor/health.h"
#include "node/frontdoor/signin_endpoints.h"
#include "node/http/internal_token.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/request_log.h"
#include "node/http/request_paths.h"
#include "node/http/site_links.h"
#include "node/platform/api_reply.h"
#include "node/repos/git_gateway.h"
#include "node/platform/push_ledger.h"
#include "node/repos/push_settle.h"

namespace orvel {

namespace {

using http::SendOutcome;

bool is_health_path(std::string_view path) { return path == "/readyz" || path == "/healthz" || path == "/metrics"; }

void record(http::MetricsCounters& metrics, http::RequestLog* request_log, std::string_view method,
            std::string_view log_path, std::chrono::steady_clock::time_point started, std::string_view user,
            const SendOutcome& outcome) {
  http::LoggedAnswer answer;
  if (outcome.is_written()) {
    answer.status = outcome.status();
    answer.bytes = outcome.bytes();
  } else {
    answer.write_error = *outcome.error();
  }
  http::RequestFacts facts{method, log_path, started, metrics};
  http::log_request(facts, request_log, user, answer);
}

void record(const RequestContext& ctx, std::string_view method, std::string_view log_path,
            std::chrono::steady_clock::time_point started, std::string_view user, const SendOutcome& outcome) {
  record(*ctx.metrics, ctx.request_log.get(), method, log_path, started, user, outcome);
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
  if (ctx.platform) {
    git.settle_push = [platform = ctx.platform, root = ctx.root](const std::string& push) {
      settle_push(*platform, *platform->governance, root, push);
    };
    git.begin_push = [platform = ctx.platform](const std::string& push) {
      if (platform->push_ledger) platform->push_ledger->begin(push);
    };
  }
  if (ctx.commit_graphs || ctx.quarantines) {
    // Whatever ended the push, its git has ended: a quarantine it left is
    // swept now rather than at the next round.
    git.after_push = [keeper = ctx.commit_graphs, sweeper = ctx.quarantines](const std::string& repo_path) {
      if (keeper) keeper->refresh(repo_path);
      if (sweeper) sweeper->sweep(repo_path);
    };
  }
  git.slots = ctx.git_gate.get();
  git.claimant.address = http::client_address_key(
      ctx.request->peer_address(), ctx.request->headers(),
      ctx.public_limiter != nullptr && ctx.public_limiter->trusts_forwarded_address());
  // Without credentials every client is "anon": the address alone is its share.
  if (user != "anon") git.claimant.account = user;
  Result<SendOutcome, IoError> outcome = route_git_gateway(git, std::move(ctx.request));
  if (!outcome) return SendOutcome::failed(std::move(outcome.error()));
  return std::move(*outcome);
}

// A clone address opened in a browser: 303 to the repository's page, which
// applies the read rule itself, so the answer tells nothing about the
// repository.
SendOutcome redirect_clone_address(http::RequestPtr request, std::string_view route_path) {
  http::Response response;
  response.status = 303;
  response.headers = {{"Location", *clone_address_page(route_path)}};
  return http::send_empty_response(std::move(request), std::move(response), 303);
}

// Whether a refusal on this path is read by a person in a browser: the pages,
// and the forms that post to the sign-in, join, account and people addresses.
bool answers_with_page(std::string_view route_path) {
  if (http::is_git_service_path(route_path)) return false;
  return route_path == "/signin" || route_path == "/join" || route_path == "/account" ||
         route_path.starts_with("/account/") || route_path == "/people" || route_path.starts_with("/people/") ||
         route_path.starts_with("/p/") || http::is_page_path(route_path);
}

// A write whose Origin is not this node's, answered before any handler reads
// its body: the sign-in and token forms with their own notices, other pages
// and forms with the cross-origin notice, the JSON API and git with 403
// {"error":"cross-origin write refused"}.
SendOutcome refuse_cross_origin(RequestContext& ctx, std::string_view route_path, const http::OriginMismatch& mismatch) {
  if (route_path == "/signin") return refuse_cross_origin_signin(std::move(ctx.request), mismatch);
  if (route_path == "/account/token") return refuse_cross_origin_token(std::move(ctx.request));
  if (answers_with_page(route_path)) return refuse_cross_origin_form(std::move(ctx.request));
  return http::send_json(std::move(ctx.request), 403, json_error_body("cross-origin write refused"));
}

// Behind the proxy, a request whose last X-Forwarded-For hop this node cannot
// read: refused 400 (its connection closed, as the head policy decided),
// never counted as the proxy, which would charge every client's shares to
// one address. The first such hop is logged, so that an operator whose proxy
// writes a form the node does not read learns it once.
SendOutcome refuse_unreadable_forwarded_hop(http::RequestPtr request, const std::string& hop) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    std::fprintf(stderr,
                 "proxy: a request's last X-Forwarded-For hop %s is no IP address; such requests are refused "
                 "400 (logged once)\n",
                 debug_quoted(hop).c_str());
    std::fflush(stderr);
  }
  http::Response reply;
  reply.status = 400;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  reply.body = http::unreadable_forwarded_hop_text(hop);
  const uint64_t length = reply.body.size();
  return http::send_response(std::move(request), std::move(reply), 400, length);
}

// Forwards every call to a request the request thread keeps, so the thread
// can still answer it after a handler that took the forwarder threw.
class KeptRequest final : public http::HttpRequest {
 public:
  explicit KeptRequest(http::HttpRequest& kept) : kept_(kept) {}
  const std::string& method() const override { return kept_.method(); }
  const std::string& target() const override { return kept_.target(); }
  const http::Headers& headers() const override { return kept_.headers(); }
  const std::string& peer_address() const override { return kept_.peer_address(); }
  http::BodyReader& body() override { return kept_.body(); }
  Status<IoError> respond(http::Response response) override { return kept_.respond(std::move(response)); }
  Result<http::BodyWriter*, IoError> respond_streaming(std::uint16_t status, http::Headers headers) override {
    return kept_.respond_streaming(status, std::move(headers));
  }
  bool answered() const override { return kept_.answered(); }
  std::chrono::steady_clock::time_point queued_at() const override { return kept_.queued_at(); }
  int hangup_fd() const override { return kept_.hangup_fd(); }

 private:
  http::HttpRequest& kept_;  // owned by run_request_thread, which outlives this
};

// Items 4 to 23, for an authenticated request (or an internal one).
SendOutcome route_authenticated(RequestContext& ctx, const Authenticated& who, bool internal,
                                std::string_view method, std::string_view log_path, std::string_view route_path) {
  const std::string target = ctx.request->target();
  const std::string& user = who.user;
  const bool credentials_required = ctx.credentials_configured;

  // A request git makes of a repository is the git gateway's, whatever the
  // repository's owner is called: "/p/x.git/info/refs" is the repository p/x
  // and "/api/git-update.git/info/refs" the repository api/git-update, never
  // a profile or an endpoint. No page or endpoint has such an address.
  const bool git_service = http::is_git_service_path(log_path);
  // 4. Internal endpoints.
  if ((target.starts_with("/api/git-update") || target.starts_with("/api/git-abort")) && !internal && !git_service) {
    return send_json_error_line(std::move(ctx.request), 403, "internal endpoint");
  }
  // 5. Health. The three are read with GET or HEAD; any other method is
  // answered 405 here, so that it never reaches the git gateway as a
  // repository's name.
  if (is_health_path(route_path) && method != "GET" && method != "HEAD") {
    return send_json_error_line(std::move(ctx.request), 405,
                                std::string(route_path) + " is read with GET or HEAD", {{"Allow", "GET, HEAD"}});
  }
  if (is_health_path(target)) {
    HealthInputs inputs{ctx.root, ctx.platform.get(), ctx.min_free_bytes, ctx.metrics.get(), ctx.started_at,
                        ctx.readiness.get()};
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
        return send_reader_notice(ctx, user, 429, n.title,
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
  // The git gateway, for git's own requests, ahead of every page and endpoint
  // whose address could begin the same way.
  if (git_service) return serve_git_gateway(ctx, user, limited);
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
    return send_reader_notice(ctx, user, 503, "Passkeys are not enabled",
                              Notice{"passkeys_disabled", "This node does not offer passkeys.",
                                     "Ask the operator to start the node with --passkeys; until then, sign in with the "
                                     "credential you were given.",
                                     std::string("a node with passkeys enabled"), std::string("a passkey enrollment page")});
  }
  if (log_path == "/people") return handle_people_page(ctx, user);
  // 12. Account API.
  if (log_path == "/api/accounts" || target.starts_with("/api/accounts/")) {
    return route_accounts_api(ctx, user, invite_id, who.invite_secret);
  }
  const std::string_view before_query = std::string_view(target).substr(0, target.find('?'));
  // 13. Search.
  if (before_query == "/api/search") {
    return serve_search_api(ctx, user);
  }
  // 14. Profile API.
  if (before_query == "/api/profile") return handle_profile_api(ctx, user);
  // 15. Schema.
  if (before_query == "/api/schema") {
    return send_plain_json(std::move(ctx.request), 200,
                           serve_schema(ctx.accounts != nullptr, ctx.grants != nullptr, ctx.platform != nullptr));
  }
  // 16. Documents.
  if (target == "/sync.md") return serve_text(std::move(ctx.request), sync_md(), std::nullopt);
  if (target == "/llms.txt") return serve_text(std::move(ctx.request), llms_txt(), std::nullopt);
  // 17 to 20. The pages are read with GET or HEAD; any other method on a page
  // address is answered 405 rather than with the page. /theme is a link that
  // sets a cookie and takes any method.
  if (route_path == "/theme") return handle_theme(ctx);
  const bool profile_page = route_path.size() >= 3 && route_path.starts_with("/p/");
  std::optional<BrowseRoute> route = parse_browse_route(target);
  if ((route_path == "/status" || profile_page || route) && method != "GET" && method != "HEAD") {
    return refuse_page_method(std::move(ctx.request));
  }
  if (route_path == "/status") return handle_status_page(ctx, user);
  if (profile_page) return handle_profile_page(ctx, route_path.substr(3), user);
  if (route) return serve_browse_page(ctx, user, *route);
  // 21. The platform API.
  if (target.starts_with("/api/")) {
    return route_api(ctx, user, internal ? nullptr : ctx.grants.get(), limited ? ctx.quota_workspaces : 0);
  }
  // 22. Unknown address.
  if (!http::split_git_path(target) && (method == "GET" || method == "HEAD")) {
    return send_reader_notice(ctx, user, 404, "Nothing is served at that address",
                              Notice{"no_such_page",
                                     "This node answers on a small, fixed set of addresses, and that is not one of them.",
                                     "Start from one of the two links above and follow links from there: every page "
                                     "this node serves is reachable from them. A clone URL is different — it ends in .git.",
                                     std::string("/r/ for repositories, /status for node state, /api/… for the JSON surface"),
                                     std::string(log_path)},
                              {{"/r/", "repositories"}, {"/status", "node state"}});
  }
  // 23. The git gateway: every other path holding ".git/", and every other
  // method on a path that is no page.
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
  // A node without credentials answers a passkey sign-in too: that it asks for none.
  if ((settings.passkeys_enabled || !settings.credentials_required) && route_path == "/api/signin" && post)
    return Public::PasskeySignin;
  if (settings.accounts && route_path == "/api/access" && post) return Public::AccessRequest;
  if (settings.accounts && route_path == "/api/access/challenge" && post) return Public::AccessChallenge;
  if (route_path == "/robots.txt" && get) return Public::Robots;
  if (route_path == "/join" && (get || post)) return Public::Join;
  if (route_path == "/static/card.png" && get) return Public::Card;
  if ((get || method == "HEAD") && clone_address_page(route_path)) return Public::CloneAddress;
  if ((route_path == "/" || route_path == "/index.html") && get && settings.credentials_required &&
      !http::header_value(headers, "Authorization") && !http::has_live_session(headers, sessions)) {
    return Public::Join;
  }
  return Public::None;
}

bool is_write_method(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool is_internal_request(std::string_view raw_url, const http::Headers& headers, std::string_view token) {
  if (!raw_url.starts_with("/api/git-update") && !raw_url.starts_with("/api/git-abort")) return false;
  // The repository api/git-update is no hook endpoint: git's requests of it
  // are a client's, authenticated and limited like any other.
  if (http::is_git_service_path(raw_url)) return false;
  std::optional<std::string> presented = http::header_value(headers, "X-Orvel-Internal");
  return presented && internal_token_matches(token, *presented);
}

void route_request(RequestContext ctx) {
  const auto started = std::chrono::steady_clock::now();
  const std::string method = ctx.request->method();
  const std::string target = ctx.request->target();
  const std::string log_path = target.substr(0, target.find('?'));
  const std::string route_path = target.substr(0, target.find_first_of("?#"));

  if (ctx.public_limiter) {
    if (std::optional<std::string> hop = http::unreadable_forwarded_hop(
            ctx.request->headers(), ctx.public_limiter->trusts_forwarded_address())) {
      SendOutcome outcome = refuse_unreadable_forwarded_hop(std::move(ctx.request), *hop);
      record(ctx, method, log_path, started, "anon", outcome);
      return;
    }
  }

  // 1. The client script.
  if (log_path == "/static/webauthn.js") {
    SendOutcome outcome = serve_client_script(std::move(ctx.request));
    record(ctx, method, log_path, started, "anon", outcome);
    return;
  }

  // A write from another origin, whoever sends it, before any handler reads
  // its body. Git and the hook callbacks send no Origin and pass.
  if (is_write_method(method)) {
    if (std::optional<http::OriginMismatch> mismatch =
            http::check_same_origin(ctx.request->headers(), ctx.public_scheme)) {
      SendOutcome outcome = refuse_cross_origin(ctx, route_path, *mismatch);
      record(ctx, method, log_path, started, "anon", outcome);
      return;
    }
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
        case Public::CloneAddress: outcome = redirect_clone_address(std::move(ctx.request), route_path); break;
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

void run_request_thread(RequestContext context) {
  // The thread keeps the request and lends the router a forwarder, so that a
  // handler that throws (a bug: handlers report failures as values) costs
  // this one request a 500, never the process.
  http::RequestPtr kept = std::move(context.request);
  context.request = std::make_unique<KeptRequest>(*kept);
  std::shared_ptr<http::MetricsCounters> metrics = context.metrics;
  std::shared_ptr<http::RequestLog> request_log = context.request_log;
  const auto started = std::chrono::steady_clock::now();
  try {
    route_request(std::move(context));
    return;
  } catch (...) {
  }
  const std::string method = kept->method();
  const std::string log_path = kept->target().substr(0, kept->target().find('?'));
  // The path only: the query and the body may hold secrets.
  std::fprintf(stderr, "orvel: the handler of %s %s threw an exception; the node serves on\n",
               debug_quoted(method).c_str(), debug_quoted(log_path).c_str());
  std::fflush(stderr);
  if (kept->answered()) return;
  SendOutcome outcome = send_json_error_line(std::move(kept), 500, "the node failed while answering this request");
  record(*metrics, request_log.get(), method, log_path, started, "anon", outcome);
}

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
