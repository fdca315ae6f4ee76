// RequestContext: all a request thread receives. The run loop builds one per
// accepted request from the node context: the request itself, copies of the
// node's plain values and new references to its shared objects, and the
// grants in force when the request was taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "node/access/grant_table.h"
#include "node/browse/page_git_gate.h"
#include "node/repos/git_slot_gate.h"
#include "node/repos/push_quarantine.h"
#include "node/frontdoor/account_service.h"
#include "node/frontdoor/health.h"
#include "node/http/credentials.h"
#include "node/http/http_request.h"
#include "node/http/metrics_counters.h"
#include "node/http/public_limiter.h"
#include "node/http/rate_buckets.h"
#include "node/http/request_log.h"
#include "node/http/session_store.h"
#include "node/pages/status_page_cache.h"
#include "node/platform/queue_settings.h"
#include "node/repos/commit_graph_keeper.h"

namespace orvel {

struct PlatformState;

struct RequestContext {
  http::RequestPtr request;  // answered exactly once by the request thread
  std::optional<QueueSettings> queue_settings;
  std::string root;
  std::string internal_token;
  std::optional<std::string> site_repo;
  std::shared_ptr<http::MetricsCounters> metrics;
  std::shared_ptr<http::SessionStore> sessions;
  std::shared_ptr<http::PublicLimiter> public_limiter;
  std::shared_ptr<const http::OperatorTokens> auth_users;  // absent without --auth-file
  std::string public_scheme = "http";
  uint64_t api_body_limit = 0;
  std::shared_ptr<StatusPageCache> status_cache;
  std::string listen_scheme = "http";
  std::shared_ptr<InFlightTargets> queue_in_flight;
  std::shared_ptr<http::RequestLog> request_log;
  std::shared_ptr<AccountService> accounts;
  std::shared_ptr<http::RateBuckets> rate_buckets;
  uint64_t quota_push_bytes = 0;
  uint32_t quota_workspaces = 0;
  std::shared_ptr<const GrantTable> grants;  // absent on a node without an ACL file
  std::shared_ptr<PlatformState> platform;
  std::shared_ptr<PageGitGate> page_gate;  // the bound on page and search git work; absent: none
  std::shared_ptr<GitSlotGate> git_gate;   // the bound on the git transport's gits; absent: none
  std::shared_ptr<CommitGraphKeeper> commit_graphs;  // absent: no graph upkeep after pushes
  std::shared_ptr<QuarantineSweeper> quarantines;    // absent: no sweep after pushes
  uint64_t min_free_bytes = 0;
  std::shared_ptr<ReadinessFlight> readiness;  // absent: every readiness call checks on its own
  uint64_t started_at = 0;
  uint16_t port = 0;
  bool passkeys_enabled = false;
  bool credentials_configured = false;
  bool ssh_keys_enabled = false;
  bool browser_writes = true;
};

// The body of a request thread: route_request with the context.
void run_request_thread(RequestContext context);

}  // namespace orvel
