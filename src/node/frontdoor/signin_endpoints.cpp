/*
 * Answers what a visitor may ask before holding a credential: form and passkey sign-in, signing
 * out, and requesting access. Both sign-ins end in ctx.sessions, where a new session yields the
 * cookie's token. The passkey and access flows take two requests: a challenge is issued under a
 * ceremony, and the follow-up must present it under the same one, where it is consumed before the
 * signature or proof of work is checked. Replying moves the request out of the context, so a
 * handler reads what it needs from it first.
 */
#include "node/frontdoor/signin_endpoints.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "node/frontdoor/feature_routes.h"
#include "node/http/client_data_challenge.h"
#include "node/http/credentials.h"
#include "node/http/form_field.h"
#include "node/http/limited_body.h"
#include "node/http/proof_of_work.h"
#include "node/http/request_headers.h"
#include "node/http/signin_redirect.h"
#include "node/pages/notice_page.h"
#include "node/pages/signin_page.h"
#include "oplog/content_hash.h"
#include "oplog/passkey.h"

namespace orvel {

namespace {

// Reads the body under the API body limit: the bytes, or the answer already
// given (413) or the read error (no answer) as the outcome.
struct BodyOrOutcome {
  std::optional<std::string> body;
  std::optional<http::SendOutcome> outcome;
};

BodyOrOutcome read_body(RequestContext& ctx) {
  http::LimitedBody read = http::read_limited_body(ctx.request->body(), ctx.api_body_limit);
  if (const auto* body = read.body()) return {body->bytes, std::nullopt};
  if (const auto* too_large = read.too_large()) {
    // The 413 reply takes the request with it, so ctx.request is unusable afterwards and the
    // caller may only pass the outcome on.
    return {std::nullopt, http::body_too_large_reply(std::move(ctx.request), too_large->limit, too_large->actual)};
  }
  return {std::nullopt, http::SendOutcome::failed(read.read_error()->error)};
}

http::SendOutcome send_signin_page(RequestContext& ctx, std::string_view next, bool failed) {
  if (!ctx.credentials_configured) {
    RenderedPage page = render_no_credential_page(next, http::theme_from_cookie(ctx.request->headers()));
    return http::send_html_with_script(std::move(ctx.request), page.status, std::move(page.html));
  }
  RenderedPage page =
      render_signin_page(ctx.passkeys_enabled, next, failed, http::theme_from_cookie(ctx.request->headers()));
  return http::send_html_with_script(std::move(ctx.request), page.status, std::move(page.html));
}

http::SendOutcome send_json_value(http::RequestPtr request, uint16_t status, const nlohmann::json& body) {
  return http::send_json(std::move(request), status, json_text(body));
}

const http::AccountLookup* lookup_of(const RequestContext& ctx) { return ctx.accounts.get(); }

}  // namespace

std::string signin_next_of_url(std::string_view raw_url) {
  size_t at = raw_url.find("?next=");
  if (at == std::string_view::npos) return "/";
  // For "/signin?next=/r/team/tools&x=1" the match is at 7, the value starts at 13 and the cut at
  // '&' leaves "/r/team/tools". Nothing is percent-decoded, and "/signin?x=1&next=/a" yields "/"
  // because "?next=" does not occur in it.
  std::string_view value = raw_url.substr(at + 6);
  value = value.substr(0, value.find('&'));
  if (value.empty() || value.front() != '/') return "/";
  // A browser reads "//host/a" as an address on another host, so such a value falls back to "/".
  if (value != "/" && value.starts_with("//")) return "/";
  return std::string(value);
}

http::SendOutcome serve_signin_page(RequestContext& ctx) {
  return send_signin_page(ctx, signin_next_of_url(ctx.request->target()), false);
}

http::SendOutcome refuse_cross_origin_signin(http::RequestPtr request, const http::OriginMismatch& mismatch) {
  Notice notice;
  notice.code = "cross_origin";
  notice.expected = mismatch.expected;
  notice.found = mismatch.actual;
  // "null" is the literal text of an Origin header, sent by browsers that withhold the real
  // origin, not an absent value. It names no site, so this case gets its own advice.
  if (mismatch.actual == "null") {
    notice.what_happened =
        "That form was loaded over http and redirected here, which erases the browser's record of where it came "
        "from.";
    notice.what_to_do = "Load the address under `expected` directly, with https, and sign in from that page.";
  } else {
    notice.what_happened = "That form did not come from this node's own sign-in page.";
    notice.what_to_do = "Open the address under `expected` and sign in there.";
  }
  return send_notice(std::move(request), 403, "Cross-origin sign-in refused", std::move(notice));
}

http::SendOutcome serve_form_signin(RequestContext& ctx) {
  BodyOrOutcome read = read_body(ctx);
  if (!read.body) return std::move(*read.outcome);
  const std::string form = utf8_lossy(*read.body);
  std::optional<std::string> next_field = http::form_field(form, "next");
  // Settled before the credential checks, so that both pages sent below still carry it and a retry
  // lands where the visitor was heading.
  const std::string target = http::local_redirect_target(next_field);
  // Without credentials there is nobody to sign in as: say so, and offer the way on.
  if (!ctx.credentials_configured) return send_signin_page(ctx, target, false);
  std::optional<std::string> user = http::form_field(form, "user");
  std::optional<std::string> secret = http::form_field(form, "secret");
  std::optional<std::string> signed_in;
  // signed_in stays empty both when a field is missing and when the check fails, so the two cases
  // get the same page.
  if (user && secret) signed_in = http::check_credentials(ctx.auth_users.get(), lookup_of(ctx), *user, *secret);
  if (!signed_in) return send_signin_page(ctx, target, true);
  std::string token = ctx.sessions->create_session(*signed_in);
  std::string where = target;
  // An account without a passkey goes to "/account" whatever next said: next=/r/team/tools is
  // dropped. Without an account store, or with passkeys off, the target stands.
  if (ctx.accounts && ctx.passkeys_enabled && http::account_lacks_passkey(*ctx.accounts, *signed_in)) where = "/account";
  return http::send_empty_response(std::move(ctx.request), http::signin_redirect(token, where, ctx.public_scheme), 303);
}

http::SendOutcome serve_signout(RequestContext& ctx) {
  // Without a session cookie the removal is skipped and the redirect is the same, so signing out
  // twice gives the same answer.
  if (std::optional<std::string> token =
          http::session_cookie_value(http::header_value(ctx.request->headers(), "Cookie"))) {
    ctx.sessions->remove_session(*token);
  }
  return http::send_empty_response(std::move(ctx.request), http::signout_redirect(ctx.public_scheme), 303);
}

http::SendOutcome serve_passkey_challenge(RequestContext& ctx) {
  // The content is ignored, but reading it applies the size limit: an oversized body gets 413 and
  // no challenge is issued.
  BodyOrOutcome read = read_body(ctx);
  if (!read.body) return std::move(*read.outcome);
  ContentHash challenge = ctx.sessions->issue_challenge(http::Ceremony::PasskeySignin);
  // The encoded bytes are the digest text, not the raw digest. base64url output holds no quote or
  // backslash, so the JSON can be joined without escaping.
  std::string body = "{\"challenge\":\"" + base64url_encode(digest_text(challenge)) + "\",\"format_version\":1}";
  return http::send_json(std::move(ctx.request), 200, std::move(body));
}

http::SendOutcome serve_passkey_signin(RequestContext& ctx) {
  BodyOrOutcome read = read_body(ctx);
  if (!read.body) return std::move(*read.outcome);
  if (!ctx.credentials_configured) {
    return send_json_value(std::move(ctx.request), 400, nlohmann::json{{"error", kNoCredentialSigninError}});
  }
  if (!ctx.accounts) {
    return http::send_json(std::move(ctx.request), 503,
                           R"({"error":"account self-service is not enabled on this node"})");
  }
  nlohmann::json body = nlohmann::json::parse(*read.body, nullptr, false);
  if (body.is_discarded()) return http::send_json(std::move(ctx.request), 400, R"({"error":"body must be JSON"})");
  // Folds a body that is not an object, a missing member and a member of another type into one
  // empty result, so valid JSON such as [] ends in the "incomplete" answer below.
  auto string_member = [&](const char* name) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> key_id = string_member("key_id");
  std::optional<std::string> signature_hex = string_member("signature_hex");
  std::optional<std::string> authenticator_hex = string_member("authenticator_data_hex");
  std::optional<std::string> client_data_hex = string_member("client_data_json_hex");
  if (!key_id || !signature_hex || !authenticator_hex || !client_data_hex) {
    return http::send_json(std::move(ctx.request), 400, R"({"error":"the assertion is incomplete"})");
  }
  // Each refusal from here on gives the same 401, which does not say whether the key was unknown
  // or the signature bad. It moves the request away, so it may run once only, hence the return at
  // each use.
  auto refuse = [&]() {
    return http::send_json(std::move(ctx.request), 401, R"({"error":"that passkey did not sign this node's challenge"})");
  };
  // Looked up first, so an assertion naming an unknown key is refused before its challenge is
  // consumed.
  std::optional<AccountService::PasskeyHolder> holder = ctx.accounts->find_passkey_account(*key_id);
  if (!holder) return refuse();
  std::optional<std::string> signature = hex_decode(*signature_hex);
  if (!signature) return refuse();
  std::optional<std::string> client_data = hex_decode(*client_data_hex);
  std::optional<std::string> authenticator_data = hex_decode(*authenticator_hex);
  // The challenge comes from the client data that the signature covers, not from a separate
  // member. It must be extracted before client_data is moved into the witness.
  std::optional<ContentHash> challenge =
      http::challenge_of_client_data(client_data ? std::optional<std::string_view>(*client_data) : std::nullopt);
  if (!challenge) return refuse();
  // Consumed before the signature is checked, so one challenge allows one attempt and a refused
  // caller has to fetch a new one. The ceremony keeps challenges issued for access requests out of
  // sign-in.
  if (!ctx.sessions->consume_challenge(http::Ceremony::PasskeySignin, *challenge)) return refuse();
  Witness witness;
  witness.key_id = *key_id;
  witness.signature = std::move(*signature);
  witness.scheme = 2;
  witness.authenticator_data = std::move(authenticator_data);
  witness.client_data_json = std::move(client_data);
  std::optional<std::string> host = http::header_value(ctx.request->headers(), "Host");
  std::optional<RelyingParty> party = host ? relying_party_of(ctx.public_scheme, *host) : std::nullopt;
  if (!check_passkey_assertion(holder->public_key, *challenge, witness, party ? &*party : nullptr)) return refuse();
  // The session remembers its passkey, so removing the passkey ends it.
  std::string token = ctx.sessions->create_session(holder->user, *key_id);
  http::Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/json"},
                      {"Set-Cookie", http::session_cookie(token, ctx.public_scheme)},
                      {"Cache-Control", "no-store"}};
  response.body = "{\"format_version\":1,\"user\":" + json_text(nlohmann::json(holder->user)) + "}";
  // Measured before the call, because the response is moved in that same argument list.
  uint64_t length = response.body.size();
  return http::send_response(std::move(ctx.request), std::move(response), 200, length);
}

http::SendOutcome serve_access_challenge(RequestContext& ctx) {
  ContentHash challenge = ctx.sessions->issue_challenge(http::Ceremony::AccessRequest);
  std::string body = "{\"bits\":18,\"challenge\":\"" + digest_text(challenge) + "\",\"format_version\":1}";
  return http::send_json(std::move(ctx.request), 200, std::move(body));
}

http::SendOutcome serve_access_request(RequestContext& ctx) {
  std::optional<std::string> base_url;
  // Without a Host header base_url stays empty. It has to be taken while ctx still holds the
  // request.
  if (std::optional<std::string> host = http::header_value(ctx.request->headers(), "Host")) {
    base_url = ctx.public_scheme + "://" + *host;
  }
  BodyOrOutcome read = read_body(ctx);
  if (!read.body) return std::move(*read.outcome);
  nlohmann::json body = nlohmann::json::parse(*read.body, nullptr, false);
  if (body.is_discarded()) return http::send_json(std::move(ctx.request), 400, R"({"error":"body must be JSON"})");
  auto refuse = [&]() {
    return http::send_json(
        std::move(ctx.request), 400,
        R"({"error":"that stamp is not one this node issued and has not been spent; reload the page and try again"})");
  };
  // The order matters: is_object, then contains, then the subscripts, which would otherwise throw
  // on an array or insert a null member.
  if (!body.is_object() || !body.contains("challenge") || !body.contains("nonce") || !body["challenge"].is_string() ||
      !body["nonce"].is_string()) {
    return refuse();
  }
  const std::string challenge_text = body["challenge"].get<std::string>();
  std::optional<ContentHash> challenge = parse_digest_text(challenge_text);
  if (!challenge) return refuse();
  // Consumed before the nonce is tested, so a wrong nonce costs the challenge and the caller must
  // start again with a new one.
  if (!ctx.sessions->consume_challenge(http::Ceremony::AccessRequest, *challenge)) return refuse();
  if (!http::check_proof_of_work(challenge_text, body["nonce"].get<std::string>())) return refuse();
  if (!ctx.accounts) {
    return http::send_json(std::move(ctx.request), 503,
                           R"({"error":"account self-service is not enabled on this node"})");
  }
  AccountService::JsonAnswer answer = ctx.accounts->create_access_request(body);
  add_join_url(answer.status, answer.body, base_url, "request");
  return send_json_value(std::move(ctx.request), answer.status, answer.body);
}

}  // namespace orvel
