// The /api/accounts endpoint family: what the router hands over for every
// request whose path (without its query) is /api/accounts or whose URL starts
// with /api/accounts/, after authentication and the rate limit.
//
//   GET  /api/accounts                   @node auditor   the listing
//   POST /api/accounts/invite            @node write     issue an invite (+ join_url)
//   POST /api/accounts/redeem            invite holder   redeem it
//   POST /api/accounts/revoke            @node write     revoke an account
//   POST /api/accounts/request/grant     @node write     grant an access request
//   POST /api/accounts/request/decline   @node write     decline one
//   POST /api/accounts/passkey           own account     enrol a passkey (--passkeys)
//   POST /api/accounts/passkey/remove    own account     remove one (--passkeys)
//
// Checks, in this order, the first refusal answering:
//   body over the API body limit                 413 (body_too_large_reply)
//   a POST whose Origin is not this node's       403 {"error":"cross-origin write refused"}
//   no accounts file                             503 {"error":"account self-service is not enabled on this node"}
//   no ACL                                       403 {"error":"account self-service needs an ACL"}
//   a method and path not in the table           404 {"error":"no such endpoint"}
//   a required grant missing                     403 {"error":"requires a node-wide grant"}
//   a non-empty body that is not one JSON value  400 {"error":"body must be JSON"}
//   passkey endpoints with passkeys off          503 {"error":"passkeys are not enabled on this node"}
//   redeem without an invite credential          403 {"error":"redeem an invite by presenting it as the credential"}
// then the handler's own answer. An empty body (or white space only) is JSON null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"
#include "node/access/grant_table.h"
#include "node/accounts/account_store.h"
#include "node/http/http_request.h"
#include "node/http/response_senders.h"
#include "node/platform/api_reply.h"

namespace orvel {

// What the router passes from the request's context.
struct AccountsApiContext {
  std::shared_ptr<AccountStore> store;  // absent without --accounts-file
  bool passkeys_enabled = false;
  std::string user;                        // "anon" when the node asks for no credential
  std::optional<std::string> invite_id;    // the request carried an invite credential
  std::string invite_secret;               // and this was its secret
  std::shared_ptr<const GrantTable> grants;  // absent without --acl-file
  uint64_t body_limit = 0;                 // --api-body-limit; 0 reads any body
  std::string scheme = "http";             // the node's public scheme
};

// Reads the body, makes every check above and answers the request: the
// cross-origin refusal through send_json (Cache-Control no-store), every other
// answer through send_response with Content-Type application/json. A failed
// read of the body is returned unanswered, for the router to treat as any
// failed request.
Result<http::SendOutcome, IoError> route_accounts_api(http::RequestPtr request, const AccountsApiContext& ctx);

// The checks from "no accounts file" on and the handler, for a request whose
// body was read and whose origin passed. `base_url` is "{scheme}://{Host}".
ApiReply accounts_api_reply(std::string_view method, std::string_view path, std::string_view body,
                            const std::optional<std::string>& base_url, const AccountsApiContext& ctx);

}  // namespace orvel
