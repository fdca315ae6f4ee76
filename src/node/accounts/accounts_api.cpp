/*
 * Turns a request to the accounts endpoints into one handler call and sends its reply. The outer
 * function deals with HTTP: it reads the limited body, refuses cross-origin POSTs and splits off
 * the query. The inner one works on plain values: it finds the route in a fixed table, checks the
 * grants that route asks for, parses the JSON and switches to the handler. Nothing is kept between
 * requests; lasting changes go through the store in the context.
 */
#include "node/accounts/accounts_api.h"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "node/accounts/access_requests.h"
#include "node/accounts/account_management.h"
#include "node/accounts/handler_fields.h"
#include "node/accounts/invites.h"
#include "node/accounts/redeem_invite.h"
#include "node/http/limited_body.h"
#include "node/http/request_headers.h"

namespace orvel {

namespace {

using Json = nlohmann::json;

enum class Endpoint { List, Invite, Redeem, Revoke, Grant, Decline, Enrol, RemovePasskey };

struct Route {
  std::string_view method;
  std::string_view path;
  Endpoint endpoint;
  // A view, not a copy: it must point at an array that outlives the table, as the two constants
  // below do. Empty for endpoints that ask for no grant.
  std::span<const RequiredGrant> required;
};

const RequiredGrant kNodeAuditor[] = {{GrantTarget::node(), GrantLevel::Auditor}};
const RequiredGrant kNodeWrite[] = {{GrantTarget::node(), GrantLevel::Write}};

// The array size appears in the return type and in the table, so both change with a new row. A
// size larger than the number of rows would compile and leave blank routes at the end.
const std::array<Route, 8>& routes() {
  static const std::array<Route, 8> table = {{
      {"GET", "/api/accounts", Endpoint::List, kNodeAuditor},
      {"POST", "/api/accounts/invite", Endpoint::Invite, kNodeWrite},
      {"POST", "/api/accounts/redeem", Endpoint::Redeem, {}},
      {"POST", "/api/accounts/revoke", Endpoint::Revoke, kNodeWrite},
      {"POST", "/api/accounts/request/grant", Endpoint::Grant, kNodeWrite},
      {"POST", "/api/accounts/request/decline", Endpoint::Decline, kNodeWrite},
      {"POST", "/api/accounts/passkey", Endpoint::Enrol, {}},
      {"POST", "/api/accounts/passkey/remove", Endpoint::RemovePasskey, {}},
  }};
  return table;
}

// Matches method and path exactly, so GET on /api/accounts/invite finds nothing and is answered
// 404, like an unknown path.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const Route& r : routes()) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

bool json_white_space_only(std::string_view body) {
  return body.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

ApiReply accounts_api_reply(std::string_view method, std::string_view path, std::string_view body,
                            const std::optional<std::string>& base_url, const AccountsApiContext& ctx) {
  if (!ctx.store) return api_error(503, "account self-service is not enabled on this node");
  if (!ctx.grants) return api_error(403, "account self-service needs an ACL");
  const Route* route = find_route(method, path);
  if (!route) return api_error(404, "no such endpoint");
  // Grants are checked before the body is parsed, so a caller without them gets the refusal even
  // when the JSON is malformed.
  if (Status<GrantRefusal> s = require_grants(*ctx.grants, ctx.user, route->required); !s) {
    return api_error(s.error().status, s.error().message);
  }
  // Stays JSON null when the body is blank, and the handlers receive that null.
  Json value;
  if (!json_white_space_only(body)) {
    // With exceptions turned off, a syntax error comes back as a discarded value instead of a
    // throw.
    value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return api_error(400, "body must be JSON");
  }

  AccountStore& store = *ctx.store;
  switch (route->endpoint) {
    case Endpoint::List:
      return ApiReply{200, handler_fields::compact(list_accounts(store))};
    case Endpoint::Invite:
      return add_join_url(issue_invite(store, ctx.user, value), base_url, "invite");
    case Endpoint::Redeem:
      // The route asks for no grant; the invite credential takes its place, and its id is
      // dereferenced just below.
      if (!ctx.invite_id) return api_error(403, "redeem an invite by presenting it as the credential");
      return redeem_invite(store, *ctx.invite_id, ctx.invite_secret, value);
    case Endpoint::Revoke:
      return revoke_account(store, value);
    case Endpoint::Grant:
      return grant_access_request(store, ctx.user, value);
    case Endpoint::Decline:
      return decline_access_request(store, value);
    case Endpoint::Enrol:
      if (!ctx.passkeys_enabled) return api_error(503, "passkeys are not enabled on this node");
      // The account acted on is the signed-in user from the context, passed separately from the
      // body.
      return enrol_passkey(store, ctx.user, value);
    case Endpoint::RemovePasskey:
      if (!ctx.passkeys_enabled) return api_error(503, "passkeys are not enabled on this node");
      return remove_passkey(store, ctx.user, value);
  }
  return api_error(404, "no such endpoint");
}

Result<http::SendOutcome, IoError> route_accounts_api(http::RequestPtr request, const AccountsApiContext& ctx) {
  http::LimitedBody body = http::read_limited_body(request->body(), ctx.body_limit);
  if (const http::LimitedBody::ReadError* e = body.read_error()) return Err(e->error);
  if (const http::LimitedBody::TooLarge* t = body.too_large()) {
    return http::body_too_large_reply(std::move(request), t->limit, t->actual);
  }
  const std::string method = request->method();
  const std::string& target = request->target();
  // Without a '?', find gives npos and substr keeps the whole target; "/api/accounts?x=1" becomes
  // "/api/accounts". This is a copy, so it doesn't depend on the request.
  const std::string path = target.substr(0, target.find('?'));
  // A set result from check_same_origin means refusal. GET skips the check.
  if (method == "POST" && http::check_same_origin(request->headers(), ctx.scheme)) {
    return http::send_json(std::move(request), 403, json_error_body("cross-origin write refused"));
  }
  std::optional<std::string> base_url;
  if (std::optional<std::string> host = http::header_value(request->headers(), "Host")) {
    base_url = ctx.scheme + "://" + *host;
  }
  ApiReply reply = accounts_api_reply(method, path, body.body()->bytes, base_url, ctx);
  // Taken before the body is moved into the response, after which its size could no longer be
  // relied on.
  const uint64_t length = reply.body.size();
  http::Response response{reply.status, {{"Content-Type", std::string(http::kJsonContentType)}}, std::move(reply.body)};
  return http::send_response(std::move(request), std::move(response), reply.status, length);
}

}  // namespace orvel
