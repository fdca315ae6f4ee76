// route_request: every request the node accepts, on a thread of its own.
//
// The order of matching; the first that holds answers, nothing later is tried:
//    1. /static/webauthn.js (any method): the client script, or 304
//       then, for every method but GET, HEAD and OPTIONS: an Origin that is
//       not this node's (check_same_origin) is refused 403 before anything
//       reads the body: the sign-in form with "Cross-origin sign-in
//       refused", /account/token and every other page or form with the
//       notice "Cross-origin write refused", the JSON API and git with
//       {"error":"cross-origin write refused"} (Cache-Control no-store)
//    2. the public group, behind the public limiter: /signin, /api/signout, the
//       passkey endpoints (with --passkeys), the access endpoints (with
//       accounts), /robots.txt, /join, /static/card.png, "/" or
//       "/index.html" for a visitor without any credential on a node that
//       asks for one, and GET or HEAD of a clone address itself
//       ("/team/tools.git", which git never asks for): 303 to its page
//       "/r/team/tools", whether or not the repository exists
//    3. authentication: no usable credential gets the sign-in page or 401
//       (an internal hook callback goes on as "anon")
//    4. /api/git-update and /api/git-abort without the internal token: 403
//    5. GET /healthz, /readyz, /metrics (exact target)
//    6. the per-user rate limit
//    7. an unredeemed invite may only POST /api/accounts/redeem: else 403
//    8. /api/prepare          9. /account/token   10. /account   11. /people
//   12. /api/accounts...      13. /api/search     14. /api/profile
//   15. /api/schema           16. /sync.md, /llms.txt            17. /theme
//   18. /status               19. /p/<channel>    20. browse routes
//   21. every other /api/ path: the platform API
//   22. GET or HEAD of anything else without ".git/": the 404 notice
//   23. the git gateway
// Every answered request is then counted and, with --request-log, logged.
//
// run_request_thread runs route_request and stands behind it: a handler that
// throws ends its request with 500 {"error":"the node failed while answering
// this request"} (when nothing was sent yet) and one line on standard error
// naming the method and path, and the node serves on.
#pragma once

#include <string>
#include <string_view>

#include "node/frontdoor/request_context.h"
#include "node/http/response_senders.h"
#include "node/http/session_store.h"

namespace orvel {

void route_request(RequestContext ctx);

// The answer given by the run loop itself when no thread could be started
// for the request: 503 with Retry-After 1, counted and logged as "anon".
void answer_without_thread(RequestContext ctx);

// The 76-byte /robots.txt.
inline constexpr std::string_view kRobotsTxt =
    "User-agent: *\nAllow: /$\nAllow: /static/card.png\nDisallow: /join\nDisallow: /\n";

// The endpoints of the public group (item 2), answered before authentication.
enum class PublicEndpoint { None, SigninPage, FormSignin, Signout, PasskeyChallenge, PasskeySignin, AccessChallenge,
                            AccessRequest, Robots, Join, Card, CloneAddress };

struct PublicGroupSettings {
  bool passkeys_enabled = false;
  bool accounts = false;              // an account store is installed
  bool credentials_required = false;  // an auth file was given
};

// Which public endpoint the request is, or None. `route_path` is the raw URL
// up to its first '?' or '#'.
PublicEndpoint public_endpoint(std::string_view method, std::string_view route_path, const http::Headers& headers,
                               const PublicGroupSettings& settings, http::SessionStore& sessions);

// Whether the method may change state: anything but GET, HEAD and OPTIONS.
// Such a request must come from the node's own origin.
bool is_write_method(std::string_view method);

// Whether the request is an internal hook callback: the raw URL begins with
// "/api/git-update" or "/api/git-abort", is no request of git's own
// (http::is_git_service_path: "/api/git-update.git/info/refs" is a
// repository's), and the first X-Orvel-Internal header equals the per-start
// token.
bool is_internal_request(std::string_view raw_url, const http::Headers& headers, std::string_view token);

}  // namespace orvel
