/*
 * Completes a node context feature by feature and copies it into the context a request gets. The
 * installers write plain slots of NodeContext and take no lock here. Links that need several parts
 * are tried after each installer that brings one and do nothing until the parts are there, so the
 * platform and the passkeys flag can come in either order. make_request_context reads the slots as
 * they stand at the call, so a slot replaced later shows only in contexts made after that.
 */
#include "node/startup/node_context.h"

#include "node/platform/platform_state.h"
#include "node/startup/option_rules.h"

namespace orvel {

RequestContext make_request_context(const NodeContext& node, http::RequestPtr request,
                                    std::shared_ptr<const GrantTable> grants) {
  RequestContext ctx;
  ctx.request = std::move(request);
  ctx.queue_settings = node.queue_settings;
  ctx.root = node.root;
  ctx.internal_token = node.internal_token;
  ctx.site_repo = node.site_repo;
  ctx.metrics = node.metrics;
  ctx.sessions = node.sessions;
  ctx.public_limiter = node.public_limiter;
  ctx.auth_users = node.auth_users;
  ctx.public_scheme = node.public_scheme;
  ctx.api_body_limit = node.api_body_limit;
  ctx.status_cache = node.status_cache;
  ctx.listen_scheme = node.listen_scheme;
  ctx.queue_in_flight = node.queue_in_flight;
  ctx.request_log = node.request_log;
  ctx.accounts = node.accounts;
  ctx.rate_buckets = node.rate_buckets;
  ctx.quota_push_bytes = node.quota_push_bytes;
  ctx.quota_workspaces = node.quota_workspaces;
  ctx.grants = std::move(grants);
  ctx.platform = node.platform;
  ctx.min_free_bytes = node.min_free_bytes;
  ctx.readiness = node.readiness;
  ctx.page_gate = node.page_gate;
  ctx.git_gate = node.git_gate;
  ctx.commit_graphs = node.commit_graphs;
  ctx.quarantines = node.quarantines;
  ctx.started_at = node.started_at;
  ctx.port = node.port;
  ctx.passkeys_enabled = node.passkeys_enabled;
  // Tells whether operator tokens are set; accounts alone leave this false.
  ctx.credentials_configured = node.auth_users != nullptr;
  ctx.ssh_keys_enabled = node.ssh_keys_enabled;
  ctx.browser_writes = node.browser_writes;
  return ctx;
}

Status<std::string> set_site_repo(NodeContext& node, const std::string& name) {
  // Checked first, so a refused name leaves the slot as it was.
  if (Status<std::string> s = check_site_repo(name); !s) return s;
  node.site_repo = name;
  return Ok{};
}

void install_keys_watcher(NodeContext& node, const std::string& keys_path) {
  node.keys_watcher = std::make_shared<KeysWatcher>(keys_path);
}

namespace {

// The links between the accounts and the decider (its account signers, and
// with --passkeys its passkey keys) are made by whichever of the platform,
// the passkeys flag and the accounts comes last.
void link_passkeys(NodeContext& node) {
  // The signers are attached even without passkeys; the passkey store below also waits for the
  // flag.
  if (node.platform && node.accounts) node.platform->cells.account_signers->attach(node.accounts);
  if (node.passkeys_enabled && node.platform && node.accounts) {
    attach_accounts_to_passkey_store(*node.platform->cells.passkey_store, node.accounts);
  }
}

}  // namespace

void install_platform_state(NodeContext& node, std::shared_ptr<PlatformState> platform) {
  node.platform = std::move(platform);
  link_passkeys(node);
  link_grant_source(node);
}

void link_grant_source(NodeContext& node) {
  if (!node.platform) return;
  // The two are handed over separately: with an ACL but no accounts only set_acl runs, and a later
  // call can add the accounts.
  if (node.acl) node.platform->cells.grant_source->set_acl(node.acl);
  if (node.accounts) node.platform->cells.grant_source->attach_accounts(node.accounts);
}

void enable_passkeys(NodeContext& node) {
  node.passkeys_enabled = true;
  link_passkeys(node);
}

void install_rate_buckets(NodeContext& node, uint32_t api_per_minute, uint32_t git_per_minute) {
  node.rate_buckets = http::make_rate_buckets(api_per_minute, git_per_minute);
}

}  // namespace orvel
