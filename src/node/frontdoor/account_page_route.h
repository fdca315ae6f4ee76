// The router's half of /account on a node with passkeys (every method alike):
// who the reader is and how they came, then the page with its own headers.
#pragma once

#include <string>

#include "node/frontdoor/request_context.h"
#include "node/http/response_senders.h"

namespace orvel {

// Sends render_account_page with status 200 and the headers, in order,
// Content-Type "text/html; charset=utf-8", Cache-Control "private, no-cache"
// and the scripted page policy (send_response adds nosniff); no
// Referrer-Policy and no Vary. `via_session` is whether a live session cookie
// authenticated the request (authenticate tries it before Basic credentials).
http::SendOutcome send_account_page(RequestContext& ctx, const std::string& user);

}  // namespace orvel
