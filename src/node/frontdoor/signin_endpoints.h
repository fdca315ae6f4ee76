// The endpoints a caller reaches without a credential, behind the public
// limiter: signing in and out, passkey sign-in and access requests.
//
//   GET  /signin                 the sign-in page, 401, next from "?next="
//   POST /signin                 form sign-in: 303 with the session cookie, or the page again
//   POST /api/signout            303 to "/" clearing the cookie; ends the session
//   POST /api/signin/challenge   {"challenge":<base64url of the digest text>,"format_version":1}
//   POST /api/signin             a passkey assertion over that challenge: a session
//   POST /api/access/challenge   {"bits":18,"challenge":<digest text>,"format_version":1}
//   POST /api/access             an access request paid for with a proof-of-work stamp
//
// A node without credentials (no --auth-file) answers GET and POST /signin
// with the page saying it asks for none (200), and POST /api/signin with 400
// {"error":kNoCredentialSigninError}, whether or not passkeys are on.
//
// Each consumes the context's request and answers it. A POST from another
// origin never reaches them: the router refuses it first (router.h).
#pragma once

#include "node/frontdoor/request_context.h"
#include "node/http/request_headers.h"
#include "node/http/response_senders.h"

namespace orvel {

http::SendOutcome serve_signin_page(RequestContext& ctx);
http::SendOutcome serve_form_signin(RequestContext& ctx);
http::SendOutcome serve_signout(RequestContext& ctx);
http::SendOutcome serve_passkey_challenge(RequestContext& ctx);
http::SendOutcome serve_passkey_signin(RequestContext& ctx);
http::SendOutcome serve_access_challenge(RequestContext& ctx);
http::SendOutcome serve_access_request(RequestContext& ctx);

// The router's answer to a sign-in form posted from another origin: the 403
// notice "Cross-origin sign-in refused" naming the expected and actual origins.
http::SendOutcome refuse_cross_origin_signin(http::RequestPtr request, const http::OriginMismatch& mismatch);

// The return path of GET /signin: the value after the first "?next=" in the
// raw URL up to the next '&', as it stands, when it begins with '/' and is
// "/" or does not begin with "//"; else "/".
std::string signin_next_of_url(std::string_view raw_url);

}  // namespace orvel
