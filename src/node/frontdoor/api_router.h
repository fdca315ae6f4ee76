// route_api: the one entry of the JSON API for every /api/ request the router
// did not take earlier.
//
//   1. no platform (no --keys-file): 503 {"error":"platform API not enabled"},
//      before the body is read;
//   2. the body under --api-body-limit (413 with limit_bytes and actual_bytes);
//   3. with check grants (an ACL, and not the hook's internal call): the
//      request's requirements (node/api/api_classify.h), each checked with
//      require_grant; a target the table does not list is 404 "no such endpoint";
//   4. the handler: the repository endpoints and the hook callbacks
//      (repo_routes.h, with the ref-update pre-check), the queue run (501
//      without --ci-command), the workspace endpoints, and route_platform for
//      the rest;
//   5. a 200 from route_platform is narrowed to the caller's read grants when
//      grants are checked, and /api/view and /api/reviews are paged
//      (node/api/api_paging.h).
// Every reply goes out as application/json.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "node/access/grant_table.h"
#include "node/frontdoor/request_context.h"
#include "node/http/response_senders.h"

namespace orvel {

// What the dispatcher works with besides the request (all borrowed).
struct ApiContext {
  const std::string& root;
  std::string api_base;  // "{scheme}://127.0.0.1:{port}"
  const std::string& user;
  uint64_t body_limit = 0;
  std::shared_ptr<InFlightTargets> queue_in_flight;
  PlatformState* platform = nullptr;             // none without --keys-file
  const GrantTable* check_grants = nullptr;      // none without an ACL or for an internal request
  const GrantTable* grants = nullptr;            // none without an ACL
  const QueueSettings* merge_queue = nullptr;    // none without --ci-command
  uint32_t workspace_limit = 0;
};

// `check_grants` is none for a request carrying the internal token.
http::SendOutcome route_api(RequestContext& ctx, const std::string& user, const GrantTable* check_grants,
                            uint32_t workspace_quota);

}  // namespace orvel
