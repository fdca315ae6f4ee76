// NodeContext: the one record of a serving node's shared state.
//
// start_http_server (http_server_start.h) builds it with the bound server;
// the serving start-up completes it one optional feature at a time through
// the installers below; run_serve_loop then owns it on the main thread. No
// request thread ever sees it: each gets a RequestContext made by
// make_request_context, holding copies of the plain values and new references
// to the shared objects, taken when the run loop accepted that request.
//
// Locks of the shared objects (each named in its own header): "keys mtime
// lock" (KeysWatcher), "acl file lock", "acl read lock" / "acl write lock"
// (AclState), "merged acl read lock" / "merged acl write lock" (grant_cache),
// "in-flight lock", "status cache lock", "session lock", "challenge lock",
// "public limiter lock", "rate bucket lock", "request log lock". The run loop
// takes them one at a time, except "key names lock" inside "keys mtime lock"
// and "acl write lock" inside "acl file lock" (which the landing gate, on the
// sequencer thread, takes too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "node/access/acl.h"
#include "node/access/grant_table.h"
#include "node/frontdoor/account_service.h"
#include "node/frontdoor/request_context.h"
#include "node/http/credentials.h"
#include "node/http/http_server.h"
#include "node/frontdoor/health.h"
#include "node/http/metrics_counters.h"
#include "node/http/public_limiter.h"
#include "node/http/rate_buckets.h"
#include "node/http/request_log.h"
#include "node/http/session_store.h"
#include "node/pages/status_page_cache.h"
#include "node/platform/queue_settings.h"
#include "node/startup/keys_watcher.h"

namespace orvel {

struct PlatformState;

inline constexpr uint64_t kContextDefaultApiBodyLimit = 1048576;
inline constexpr uint64_t kContextDefaultMinFreeBytes = 1073741824;

struct NodeContext {
  NodeContext() = default;
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  std::string root;
  std::string internal_token;  // per start; never stored but in the handoff file
  std::unique_ptr<http::HttpServer> server;  // only the run loop takes from it
  std::shared_ptr<const http::OperatorTokens> auth_users;  // absent without --auth-file
  std::string public_scheme = "http";
  std::string listen_scheme = "http";
  uint16_t port = 0;  // the port the listener bound
  std::shared_ptr<http::SessionStore> sessions;
  std::shared_ptr<http::PublicLimiter> public_limiter;
  std::shared_ptr<http::MetricsCounters> metrics;
  // /readyz and /metrics: one readiness check at a time, shared by every
  // caller waiting for it (frontdoor/health.h).
  std::shared_ptr<ReadinessFlight> readiness = std::make_shared<ReadinessFlight>();
  uint64_t api_body_limit = kContextDefaultApiBodyLimit;
  uint64_t min_free_bytes = kContextDefaultMinFreeBytes;
  uint64_t started_at = 0;  // unix seconds
  uint64_t quota_push_bytes = 0;
  uint32_t quota_workspaces = 0;
  bool browser_writes = true;
  bool passkeys_enabled = false;
  bool ssh_keys_enabled = false;
  std::optional<std::string> site_repo;
  std::optional<QueueSettings> queue_settings;
  std::shared_ptr<InFlightTargets> queue_in_flight;
  std::shared_ptr<StatusPageCache> status_cache;
  std::shared_ptr<PlatformState> platform;
  std::shared_ptr<PageGitGate> page_gate;  // always set by the serving start-up
  std::shared_ptr<GitSlotGate> git_gate;   // always set by the serving start-up
  std::shared_ptr<CommitGraphKeeper> commit_graphs;  // always set by the serving start-up
  std::shared_ptr<QuarantineSweeper> quarantines;    // always set by the serving start-up
  std::shared_ptr<KeysWatcher> keys_watcher;
  std::shared_ptr<AclState> acl;
  std::shared_ptr<http::RequestLog> request_log;
  std::shared_ptr<http::RateBuckets> rate_buckets;
  std::shared_ptr<AccountService> accounts;
  GrantsInForceCache grant_cache;  // written by the run loop only
};

// The request's context: the request, the node's plain values, new
// references to its shared objects and the grants in force for it.
RequestContext make_request_context(const NodeContext& node, http::RequestPtr request,
                                    std::shared_ptr<const GrantTable> grants);

// Installers of the serving start-up; each replaces what its slot held.

// Records the one repository the node presents; "not a repository this node
// can present: {}" for a name that is not `owner/name`.
Status<std::string> set_site_repo(NodeContext& node, const std::string& name);

// Records the trusted-keys path and its modification time now, so the first
// reload happens only after the file changes.
void install_keys_watcher(NodeContext& node, const std::string& keys_path);

// Shares the platform on the context.
void install_platform_state(NodeContext& node, std::shared_ptr<PlatformState> platform);

// Sets the passkeys flag.
void enable_passkeys(NodeContext& node);

// Hands the node's ACL and accounts to the platform's grant source (the
// reviewer draw's and the landing gate's); made by whichever of the
// platform, the ACL and the accounts comes last.
void link_grant_source(NodeContext& node);

// None when both limits are 0, else a new, empty table with the two limits.
void install_rate_buckets(NodeContext& node, uint32_t api_per_minute, uint32_t git_per_minute);

}  // namespace orvel
