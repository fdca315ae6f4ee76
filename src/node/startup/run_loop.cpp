#include "node/startup/run_loop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <variant>

#include "node/frontdoor/head_policy.h"
#include "node/platform/hook_callbacks.h"
#include "node/frontdoor/platform_hooks.h"
#include "node/frontdoor/request_context.h"
#include "node/frontdoor/router.h"
#include "node/http/response_senders.h"
#include "node/platform/platform_state.h"
#include "node/startup/gate_breach_journal.h"
#include "node/startup/option_values.h"
#include "oplog/trusted_keys.h"

namespace orvel {

namespace {

constexpr std::chrono::milliseconds kWait{100};
constexpr std::chrono::seconds kNotDurableGrace{5};

// Counts one request as answered when it goes out of scope.
struct InFlight {
  std::atomic<uint64_t>& count;
  ~InFlight() { count.fetch_sub(1); }
};
[[noreturn]] void exit_now_not_durable() {
  std::fflush(stderr);
  ::_exit(kNotDurableExitStatus);
}

void replace_key_names(PlatformState& platform, KeyRegistry names);
void record_gate_breaches(PlatformState& platform);

// Puts the keys in force anew when the file changed or the accounts bind
// other keys: allowed_signers and the decider's key names. A revoked
// account's key leaves them whatever state the file is in.
void reload_trusted_keys(NodeContext& node, std::FILE* log) {
  KeysWatcher& watcher = *node.keys_watcher;
  bool changed = false;
  watcher.reload_if_changed([&] {
    Result<TrustedKeys, IoError> keys = parse_trusted_keys(watcher.path());
    if (!keys) {
      // The line that does not read, named as the start names it.
      const std::string why = input_file_fault_namer("--keys-file", watcher.path())(keys.error().text());
      std::fprintf(log, "allowed_signers: keys file unusable, keeping previous: %s\n", why.c_str());
      return;
    }
    watcher.operator_keys = std::move(*keys);
    changed = true;
  });
  const AccountSigners* source = node.accounts.get();
  const uint64_t generation = node.accounts ? node.accounts->bound_keys_generation() : 0;
  if (source != watcher.bound_keys_source || watcher.bound_keys_generation != generation) {
    BoundKeys bound = node.accounts ? node.accounts->bound_keys() : BoundKeys{};
    watcher.bound_keys_source = source;
    watcher.bound_keys_generation = generation;
    if (!bound.same_as(watcher.bound_keys)) {
      watcher.bound_keys = std::move(bound);
      changed = true;
    }
  }
  if (!changed) return;
  TrustedKeys keys = keys_in_force(watcher.operator_keys, watcher.bound_keys);
  Result<std::filesystem::path, IoError> written = write_allowed_signers(node.root, keys);
  if (!written) std::fprintf(log, "allowed_signers: write failed: %s\n", written.error().text().c_str());
  else std::fprintf(log, "allowed_signers: reloaded (%zu keys)\n", keys.size());
  KeyRegistry names = build_key_registry(keys);
  if (node.accounts) {
    for (const std::string& line : kept_apart_lines(names, *node.accounts)) std::fprintf(log, "%s\n", line.c_str());
  }
  if (node.platform) replace_key_names(*node.platform, std::move(names));
}

// The decider's key names, replaced whole after a reload of the keys file.
void replace_key_names(PlatformState& platform, KeyRegistry names) {
  if (platform.cells.key_registry) platform.cells.key_registry->replace(std::move(names));
}

// Drains the sequencer's gate breaches into .orvel/lag.jsonl and records a
// failure to write them for the view document.
void record_gate_breaches(PlatformState& platform) {
  if (!platform.lag_log_path || !platform.lag_state) return;
  Status<std::string> written = append_gate_breaches(*platform.lag_state, platform.lag_log_path->string());
  if (written) return;
  std::lock_guard<std::mutex> hold(platform.lag_log_errors->mutex);
  platform.lag_log_errors->errors.last_error = std::move(written.error());
  ++platform.lag_log_errors->errors.failures;
}

// Reads the operator's policy files through their one readers, so that a
// finished edit is in force (and said in the log) within one turn of the
// loop, whether or not a decision reaches it: a rewrite in place begun later
// then keeps that edit in force while it is under way, not the text before it.
void refresh_policy_files(NodeContext& node, uint64_t now, std::FILE* log) {
  if (node.acl) node.acl->reload_if_changed(now, log);
  // An unreadable or unusable file is the gate's to refuse on, at its decision.
  if (node.platform) (void)node.platform->cells.protected_refs_path->read_text();
}

}  // namespace

std::shared_ptr<const GrantTable> grants_for_request(NodeContext& node, uint64_t now) {
  if (!node.acl) return nullptr;
  GrantCacheKey key;
  key.acl_generation = node.acl->generation();
  key.accounts_generation = node.accounts ? node.accounts->generation() : 0;
  key.unix_second = now;
  return node.grant_cache.current(key, [&]() -> std::shared_ptr<const GrantTable> {
    std::shared_ptr<const AclTable> file = node.acl->table();
    std::vector<AccountGrant> account_lines;
    AccountChannels accounts;
    if (node.accounts) {
      account_lines = node.accounts->account_grants();
      accounts = node.accounts->account_channels();
    }
    return build_grants_in_force(file ? *file : AclTable{}, account_lines, now, std::move(accounts)).table;
  });
}

void install_head_policy(NodeContext& node) {
  HeadPolicyInputs inputs;
  inputs.auth_users = node.auth_users;
  inputs.accounts = node.accounts;
  inputs.sessions = node.sessions;
  inputs.public_limiter = node.public_limiter;
  inputs.internal_token = node.internal_token;
  inputs.public_scheme = node.public_scheme;
  inputs.passkeys_enabled = node.passkeys_enabled;
  inputs.api_body_limit = node.api_body_limit;
  if (node.platform) inputs.hook_body_limit = hook_body_limit(node.api_body_limit, node.platform->push_ref_limit);
  inputs.site_repo = node.site_repo.has_value();
  node.server->set_head_policy(make_node_head_policy(std::move(inputs)));
}

void run_serve_loop(NodeContext& node, RunLoopOptions options) {
  std::FILE* log = options.log ? options.log : stderr;
  RequestThreads threads;
  install_head_policy(node);
  // Requests handed to a thread and not yet answered. When the log stops
  // being durable the loop goes on serving for at most kNotDurableGrace, only
  // until these are answered: the refusal that tells a client why (the 503 of
  // a submit, the line a refused push prints, which needs the hook's own
  // callback served) must reach it before the process ends.
  auto in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  std::optional<std::chrono::steady_clock::time_point> exit_by;
  // The accounts' bound keys join the file's before the first request.
  if (node.keys_watcher) reload_trusted_keys(node, log);
  while (!options.keep_running || options.keep_running()) {
    if (node.platform && platform_stopped(*node.platform)) {
      const auto now = std::chrono::steady_clock::now();
      if (!exit_by) exit_by = now + kNotDurableGrace;
      if (in_flight->load() == 0 || now >= *exit_by) {
        std::fprintf(log, "%s\n", kNotDurableLine);
        std::fflush(log);
        if (options.exit_not_durable) options.exit_not_durable();
        else exit_now_not_durable();
        return;
      }
    }
    http::Taken taken = node.server->take(kWait);
    if (std::holds_alternative<std::monostate>(taken)) {
      refresh_policy_files(node, unix_seconds_now(), log);
      continue;
    }
    if (auto* failure = std::get_if<http::AcceptFailure>(&taken)) {
      std::fprintf(log, "orvel: HTTP accept loop failed: %s\n", failure->message.c_str());
      std::fflush(log);
      return;
    }
    http::RequestPtr request = std::move(std::get<http::RequestPtr>(taken));

    if (node.keys_watcher) reload_trusted_keys(node, log);
    const uint64_t now = unix_seconds_now();
    refresh_policy_files(node, now, log);
    if (node.platform) record_gate_breaches(*node.platform);
    std::fflush(log);

    auto context = std::make_shared<RequestContext>(make_request_context(node, std::move(request),
                                                                         grants_for_request(node, now)));
    in_flight->fetch_add(1);
    auto body = [context, in_flight]() {
      InFlight done{*in_flight};
      // run_request_thread answers a handler that throws with a 500 itself.
      run_request_thread(std::move(*context));
    };
    bool started = options.start_thread ? options.start_thread(body) : threads.run(body);
    if (!started) {
      InFlight done{*in_flight};
      answer_without_thread(std::move(*context));
    }
  }
}

}  // namespace orvel
