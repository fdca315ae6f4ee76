#include "node/startup/serving_start.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/child_group.h"
#include "common/closed_mode.h"
#include "common/environment_duration.h"
#include "common/file_system.h"
#include "common/memory_return.h"
#include "common/stop_deferral.h"
#include "common/usable_cores.h"
#include "node/browse/page_git_gate.h"
#include "node/repos/git_slot_gate.h"
#include "node/repos/push_quarantine.h"
#include "node/access/acl.h"
#include "node/accounts/account_store.h"
#include "node/browse/browse_caches.h"
#include "node/portable/import_staging.h"
#include "node/startup/feature_steps.h"
#include "node/startup/http_server_start.h"
#include "node/startup/node_context.h"
#include "node/startup/option_files.h"
#include "node/startup/option_rules.h"
#include "node/startup/option_values.h"
#include "node/startup/run_loop.h"
#include "node/startup/ssh_handoff.h"
#include "node/startup/start_leftovers.h"
#include "node/startup/writer_lock.h"
#include "node/workspaces/workspace_leftovers.h"
#include "node/workspaces/workspace_restore.h"

#ifndef ORVEL_BUILD_REVISION
#define ORVEL_BUILD_REVISION "unknown"
#endif
#ifndef ORVEL_BUILD_SUFFIX
#define ORVEL_BUILD_SUFFIX ""
#endif
#ifndef ORVEL_BUILD_STAMP_SOURCE
#define ORVEL_BUILD_STAMP_SOURCE "none"
#endif

namespace orvel {

std::string build_stamp() {
  std::string revision = ORVEL_BUILD_REVISION;
  return "build " + revision.substr(0, 12) + ORVEL_BUILD_SUFFIX + " (stamp source: " + ORVEL_BUILD_STAMP_SOURCE + ")";
}

namespace {

Status<std::string> start_after_bind(ServingSettings& settings, NodeContext& node, StartLeftovers& leftovers,
                                     std::ostream& log) {
  const OptionArgs options(settings.options);
  const bool credentials = settings.auth.has_value();

  // 5, 6.
  if (has_option(options, "--read-only-browser")) {
    node.browser_writes = false;
    log << "browser: no authorship; ops require the signed CLI. Sign-in, passkeys and access requests are "
           "unaffected\n";
  }
  if (std::optional<std::string> site = option_value(options, "--site-repo")) {
    if (Status<std::string> s = set_site_repo(node, *site); !s) return s;
    log << "site: this node presents " << *site << " and no repository index\n";
  }

  // 7, 8.
  Result<std::optional<std::string>, std::string> keys_path = keys_file_path(options);
  if (!keys_path) return Err(std::move(keys_path.error()));
  WriterLock lock;
  if (*keys_path) {
    Status<std::string> s = start_platform(settings, node, **keys_path, lock, log);
    if (lock.path()) leftovers.lock_taken();
    if (!s) return s;
  } else {
    // A git-only node adopts every repository under the root and rewrites
    // its configuration and hook: it takes the same lock as a node with a
    // log, so that no two nodes ever serve one root, whichever holds the log.
    const std::string data_dir = (std::filesystem::path(node.root) / ".orvel").string();
    Result<WriterLock, WriterLockFailure> taken = acquire_writer_lock(data_dir);
    if (!taken) return Err(writer_lock_error(data_dir, taken.error()));
    lock = std::move(*taken);
    leftovers.lock_taken();
  }
  log << std::flush;
  // The root and `.orvel` are the node's alone (repositories are closed as
  // they are adopted or created): no other user of the machine, a CI job
  // included, reads another repository, the op log or the node's key.
  for (const std::string& path : {node.root, (std::filesystem::path(node.root) / ".orvel").string()}) {
    if (Status<IoError> s = close_to_others(path); !s) return Err("close " + path + " to other users: " + s.error().text());
  }
  // 9.
  if (Status<std::string> s = check_acl_rule(options, credentials); !s) return s;
  if (option_value(options, "--acl-file")) {
    if (Status<std::string> s = load_acl_option(node, options); !s) return s;
  } else {
    log << "acl: no --acl-file, so every authenticated actor reaches every repository\n";
  }

  // 10.
  if (has_option(options, "--behind-tls-proxy")) {
    node.public_scheme = "https";
    node.public_limiter->trust_forwarded_address();
    log << "proxy: absolute URLs and cookies written as https\n";
  }
  if (Status<std::string> s = check_passkeys_rule(options); !s) return s;
  if (has_option(options, "--passkeys")) {
    enable_passkeys(node);
    log << "passkeys: enrolment and browser signing enabled (D39)\n";
  }

  // 11.
  if (Status<std::string> s = check_ssh_authorized_keys_rules(options); !s) return s;
  std::optional<std::string> accounts_path = option_value(options, "--accounts-file");
  if (accounts_path) {
    AccountsLoad load;
    load.accounts_path = *accounts_path;
    if (std::optional<std::string> authorized = option_value(options, "--ssh-authorized-keys")) {
      Result<std::string, std::string> shim = ssh_shim_program(options);
      if (!shim) return Err(std::move(shim.error()));
      load.authorized_keys = AuthorizedKeysSettings{*authorized, std::move(*shim), node.root,
                                                    option_value(options, "--ssh-handoff").value_or("")};
    }
    if (Status<std::string> s = check_invite_binds_keys_rule(options); !s) return s;
    if (has_option(options, "--invite-binds-keys")) {
      load.bind_keys_into = option_value(options, "--keys-file");
      print_key_binding_line(load.bind_keys_into.value_or(""), log);
    }
    if (Status<std::string> s = check_accounts_file_rules(options, credentials); !s) return s;
    if (Status<std::string> s = load_accounts_file(node, load, log); !s) return s;
    if (node.accounts) {
      log << "accounts: invite-only self-service at /api/accounts (an @node write grant issues; the store can never "
             "grant @node)\n";
      if (load.authorized_keys) {
        log << "accounts: writing " << load.authorized_keys->keys_file
            << " — point sshd's AuthorizedKeysFile at it once, and never edit it: it is regenerated on every account "
               "change\n";
      }
    }
  }

  // 12.
  if (std::optional<std::string> handoff_path = option_value(options, "--ssh-handoff")) {
    SshHandoff handoff;
    handoff.listen_scheme = node.listen_scheme;
    handoff.port = node.port;
    handoff.internal_token = node.internal_token;
    if (node.acl) handoff.acl_path = node.acl->path();
    if (node.accounts && accounts_path) handoff.accounts_path = *accounts_path;
    if (Status<IoError> s = write_ssh_handoff(*handoff_path, handoff); !s)
      return Err("--ssh-handoff " + *handoff_path + ": " + s.error().text());
    log << "ssh handoff written to " << *handoff_path << " (git-over-ssh pushes reach the sequencer)\n";
  }

  // 13.
  Result<RequestLogSettings, std::string> request_log = request_log_settings(options, credentials);
  if (!request_log) return Err(std::move(request_log.error()));
  if (request_log->path) {
    Result<std::shared_ptr<http::RequestLog>, IoError> opened =
        http::open_request_log(*request_log->path, request_log->max_bytes);
    if (!opened) return Err("--request-log " + *request_log->path + ": " + opened.error().text());
    node.request_log = std::move(*opened);
    log << http::request_log_enabled_line(*request_log->path, request_log->max_bytes);
  }

  // 14.
  Result<RateLimitSettings, std::string> rates = rate_limit_settings(options, credentials);
  if (!rates) return Err(std::move(rates.error()));
  install_rate_buckets(node, rates->api, rates->git);
  if (rates->api != 0) log << "rate limit: " << rates->api << " API requests per minute per user\n";
  if (rates->git != 0) log << "rate limit: " << rates->git << " git requests per minute per user\n";
  if (rates->api != 0 || rates->git != 0) {
    log << "rate limit: the loopback hook callback and any holder of an @node grant are exempt\n";
  }

  // 15.
  Result<QuotaSettings, std::string> quotas = quota_settings(options, credentials);
  if (!quotas) return Err(std::move(quotas.error()));
  node.quota_push_bytes = quotas->push_bytes;
  node.quota_workspaces = quotas->workspaces;
  if (quotas->push_bytes != 0) log << "quota: at most " << quotas->push_bytes << " bytes in one git request per user\n";
  if (quotas->workspaces != 0) log << "quota: at most " << quotas->workspaces << " workspaces held per user\n";
  if (quotas->push_bytes != 0 || quotas->workspaces != 0) {
    log << "quota: exempt exactly where the rate limit is — the loopback hook callback and any holder of an @node "
           "grant\n";
  }

  // 16.
  Result<std::vector<JournalledPush>, std::string> cut_off = read_leftover_pushes(node);
  if (!cut_off) return Err(std::move(cut_off.error()));
  // The repositories' configuration is written here: a stop meanwhile lets
  // the git that writes finish, then ends the node by its signal (once the
  // deferral ends, below or at a return, whatever the outcome).
  std::optional<StopDeferral> deferral(std::in_place);
  Result<uint64_t, std::string> adopted = adopt_repositories(node);
  if (!adopted) return Err(std::move(adopted.error()));
  if (*adopted > 0) log << "adopted " << *adopted << " repositories already on disk\n";
  for (const std::string& name : create_names(options)) {
    Result<bool, std::string> created = create_repository(node, name);
    if (!created) return Err(std::move(created.error()));
    if (*created) log << "created " << name << "\n";
  }
  deferral.reset();

  log << "pages: at most " << node.page_gate->permits()
      << " pages and searches read git at once; one that waits " << node.page_gate->wait_limit().count() / 1000
      << " s for its turn is answered 503\n";

  // 17, 18.
  log << "orvel-node " << build_stamp() << "\n";
  if (!settings.allocator_line.empty()) log << settings.allocator_line << "\n";
  log << leftover_push_lines(settle_leftover_pushes(node, *cut_off));
  log << reconciliation_lines(reconcile_repos(node));
  if (node.platform) {
    log << workspace_leftover_lines(settle_workspace_leftovers(*node.platform, node.root));
    const std::string api_base = node.listen_scheme + "://127.0.0.1:" + std::to_string(node.port);
    log << workspace_restore_lines(restore_missing_workspaces(*node.platform, node.root, api_base));
  }

  // 19.
  log << "orvel-node serving " << node.root << " on " << (settings.tls ? "https" : "http") << "://" << url_host(settings.bind)
      << ":" << node.port << "\n"
      << std::flush;
  // The replay's buffers (the log's chunks, decoded ops, the entries the
  // window did not keep) were freed on the pass's threads, in their arenas,
  // between what the node keeps: hand those pages back now, off this thread.
  return_freed_memory_soon();
  run_serve_loop(node);
  release_writer_lock(lock);
  return Ok{};
}

Status<std::string> bind_and_start(ServingSettings& settings, StartLeftovers& leftovers, std::ostream& log) {
  HttpServerStart start;
  start.root = settings.root;
  start.bind_host = settings.bind;
  start.port = settings.port;
  if (settings.auth) start.auth_users = http::OperatorTokens(settings.auth->begin(), settings.auth->end());
  if (settings.tls) start.tls = http::TlsPem{settings.tls->cert_pem, settings.tls->key_pem};
  const size_t page_git_limit = settings.page_git_limit ? static_cast<size_t>(*settings.page_git_limit)
                                                        : page_git_limit_for(usable_cores());
  start.limits.max_page_requests_out = page_slots_for(page_git_limit);
  start.limits.body_bytes_in_flight = settings.body_memory_limit;
  start.limits.anonymous_body_bytes_in_flight = settings.anon_body_memory_limit;
  start.limits.body_time_limit = std::chrono::seconds(settings.body_time_limit_secs);
  start.limits.max_connections_per_address = static_cast<size_t>(settings.connections_per_address);
  start.limits.max_git_requests_out = git_slots_for(kGitPermits);
  start.limits.git_progress_window = std::chrono::seconds(settings.git_write_stall_secs);
  // Tests lengthen the lingering close and the time a request head may
  // take, so that what they check (a request done while its connection is
  // still held, an answer given before any deadline freed a place) is
  // decided by order, however slow the machine.
  start.limits.linger_timeout =
      milliseconds_from_environment("ORVEL_LINGER_MS", start.limits.linger_timeout, std::chrono::minutes(10));
  start.limits.head_timeout =
      milliseconds_from_environment("ORVEL_HEAD_TIMEOUT_MS", start.limits.head_timeout, std::chrono::minutes(10));
  const uint64_t git_floor_bytes_per_sec = start.limits.git_min_bytes_per_sec;
  Result<std::unique_ptr<NodeContext>, std::string> node = start_http_server(std::move(start));
  if (!node) return Err(std::move(node.error()));
  (*node)->api_body_limit = settings.api_body_limit;
  (*node)->min_free_bytes = settings.ready_min_free_bytes;
  node_browse_caches().last_commits.set_max_bytes(static_cast<size_t>(settings.last_commit_cache_bytes));
  // Tests lengthen the wait, so that one deadline and two are far apart.
  (*node)->page_gate = std::make_shared<PageGitGate>(
      page_git_limit, milliseconds_from_environment("ORVEL_PAGE_GIT_WAIT_MS", kPageGitWait, std::chrono::minutes(10)));
  (*node)->git_gate = std::make_shared<GitSlotGate>(kGitPermits, kGitSlotWait);
  (*node)->commit_graphs = std::make_shared<CommitGraphKeeper>((*node)->root);
  (*node)->quarantines = std::make_shared<QuarantineSweeper>((*node)->root);
  log << "limits: " << settings.api_body_limit << " API body bytes, " << settings.batch_limit
      << " operations per batch\n"
      << "bodies in memory: at most " << settings.body_memory_limit << " bytes, " << settings.anon_body_memory_limit
      << " of them without a credential; each arrives within " << settings.body_time_limit_secs << " s\n";
  if (settings.connections_per_address != 0) {
    log << "connections: at most " << settings.connections_per_address << " open from one client address\n";
  }
  log << "git: at most " << kGitPermits << " at once, " << (*node)->git_gate->share()
      << " of them for one client address or account; a client moving less than "
      << git_floor_bytes_per_sec << " bytes/s over " << settings.git_write_stall_secs
      << " s of waiting on it loses its git\n";
  log << "readiness: at least " << settings.ready_min_free_bytes << " free storage bytes\n";
  return start_after_bind(settings, **node, leftovers, log);
}

}  // namespace

Status<std::string> start_serving_node(ServingSettings settings, std::ostream& log) {
  // First, while the node holds no socket or lock a fork could copy: every
  // child from here on dies with the node (child_group.h).
  if (Status<std::string> s = start_child_group(); !s) return s;
  // A root an import is still building, or one cut off, is no node's yet:
  // refused before the start makes anything there (a log or a key would
  // stop the import run again).
  if (std::optional<std::string> cut = import_cut_off_in(settings.root)) return Err(std::move(*cut));
  StartLeftovers leftovers(settings.root, settings.options);
  Status<std::string> started = bind_and_start(settings, leftovers, log);
  // The node context, its port and its lock are gone by now.
  if (!started) leftovers.remove_created();
  return started;
}

}  // namespace orvel
