// The node's head policy: what the HTTP server does with a request once its
// head is parsed (http_server.h), decided from the head alone, in the order
// the router would answer it:
//   0. behind --behind-tls-proxy, a last X-Forwarded-For hop the node cannot
//      read: answered without the body (400), connection closed after;
//   1. the client script: buffered under the API body limit;
//   2. a write (any method but GET, HEAD and OPTIONS) whose Origin is not the
//      node's own: answered without the body (403), connection closed after;
//   3. the public group (answered before authentication): buffered, as an
//      anonymous body; a client the public limiter would refuse now is
//      answered without its body being read (429, connection closed);
//   4. no usable credential where credentials are required, and not an
//      internal hook callback: answered without the body (401 or the sign-in
//      page), and the connection is closed after it; an internal hook
//      callback (its token checked) is buffered under the hook body limit,
//      which holds a whole push of --push-ref-limit updates;
//   5. git smart HTTP (a path outside /api/ that names a repository): the
//      body streams to the git gateway, which takes a git slot;
//   6. a GET or HEAD of a repository page ("/r/...", "/" on a site-repository
//      node) or of /api/search: buffered as in 7, in the page pool, so page
//      views waiting for the page gate never hold the API's request slots;
//   7. everything else (the JSON API, forms, other pages): the body is
//      buffered under the API body limit, so a slow sender holds a
//      connection but no request slot, and a larger Content-Length is
//      refused with 413.
// A buffered body of a request that carries no credential the node accepts
// (and is no internal callback) is marked anonymous: it counts in the
// server's far smaller budget of anonymous bodies in memory. Every decision
// but an internal callback's names the client's address (the forwarded one
// behind --behind-tls-proxy) and, for a signed-in client, its account: each
// holds only its share of the body budgets and of the git pool, so no one
// client takes the room of everyone's signed writes or every git slot.
// The router decides again on the request thread; the policy only chooses
// how the body is read and which pool the request waits in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "node/frontdoor/account_service.h"
#include "node/http/credentials.h"
#include "node/http/http_server.h"
#include "node/http/public_limiter.h"
#include "node/http/session_store.h"

namespace orvel {

struct HeadPolicyInputs {
  std::shared_ptr<const http::OperatorTokens> auth_users;  // absent without --auth-file
  std::shared_ptr<AccountService> accounts;                // absent without --accounts-file
  std::shared_ptr<http::SessionStore> sessions;
  std::shared_ptr<http::PublicLimiter> public_limiter;  // absent: public bodies are read unasked
  std::string internal_token;
  std::string public_scheme = "http";  // for the same-origin test of writes
  bool passkeys_enabled = false;
  uint64_t api_body_limit = 0;
  uint64_t hook_body_limit = 0;  // the internal hook callbacks' (hook_callbacks.h)
  bool site_repo = false;  // --site-repo: "/" is a repository's front page
};

std::shared_ptr<const http::HeadPolicy> make_node_head_policy(HeadPolicyInputs inputs);

}  // namespace orvel
