// The router's half of POST /api/prepare (browser_prepare.h holds the reply):
// the platform check, the body read within the API body limit, and, with an
// ACL, the endpoint table's verdict on the method.
#pragma once

#include <string>

#include "node/frontdoor/request_context.h"
#include "node/http/response_senders.h"

namespace orvel {

// Answers a prepare request from `user`, whom the router has authenticated
// while browser writes are on:
//   503 {"error":"platform API not enabled"}   on a node without an op log
//   413 (the body-limit reply)                 a body over the API body limit
//   404 {"error":"no such endpoint"}           with an ACL, a method other than POST
// and otherwise the reply of prepare_comment_reply. Without an ACL every
// method is handled as a POST.
http::SendOutcome serve_browser_prepare(RequestContext& ctx, const std::string& user);

}  // namespace orvel
