/*
 * Carries out the start-up steps that build the node's state, on disk and in memory, and report a
 * failure as an error value. start_platform builds a PlatformState under the writer lock and puts
 * it on the NodeContext. The functions after it read node.platform and leave out their platform
 * part when it is null, so the platform has to be started before them. Leftover pushes are read
 * first and settled later, since settling works on the list that reading returned. An error from
 * the queue step comes after the platform is already on the context, so the caller must treat any
 * error as the end of the start.
 */
#include "node/startup/feature_steps.h"

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "common/closed_mode.h"
#include "common/file_system.h"
#include "common/process_end_watch.h"
#include "node/governance/governance_install.h"
#include "node/governance/newcomer_audit.h"
#include "node/governance/review_adjudications.h"
#include "node/governance/review_retention.h"
#include "common/hex.h"
#include "node/accounts/account_service.h"
#include "node/hooks/hook_worker.h"
#include "node/platform/log_replay.h"
#include "node/platform/platform_state.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/push_ledger.h"
#include "node/repos/git_symbolic_ref.h"
#include "node/repos/landing_follow.h"
#include "node/repos/push_settle.h"
#include "node/repos/ref_agreement_monitor.h"
#include "common/environment_duration.h"
#include "node/repos/repo_names.h"
#include "node/repos/repo_setup.h"
#include "node/startup/node_identity.h"
#include "node/startup/queue_settings.h"
#include "queue/job_reach.h"
#include "queue/local_executor.h"
#include "queue/differential_command.h"
#include "sequencer/lag_journal.h"
#include "node/startup/option_files.h"
#include "node/startup/option_rules.h"
#include "node/startup/option_values.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"

namespace orvel {

namespace {

// The longest line of the op log the serving node opens and writes. Tests
// shorten it (ORVEL_LOG_LINE_LIMIT_BYTES, a whole number from 1 to
// kMaxLogLineBytes), so that an op longer than a line costs them kilobytes
// rather than hundreds of megabytes; anything else leaves kMaxLogLineBytes.
// git children never see it.
size_t log_line_limit() {
  const char* text = std::getenv("ORVEL_LOG_LINE_LIMIT_BYTES");
  if (text == nullptr) return kMaxLogLineBytes;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull accepts a leading minus and wraps the number around, so the sign is tested on the
  // text itself. A number too large for the type comes back as ULLONG_MAX and fails the upper
  // bound. "64k" stops at the k, so *end is not the terminator and the default holds.
  if (end == text || *end != '\0' || text[0] == '-' || value < 1 || value > kMaxLogLineBytes) return kMaxLogLineBytes;
  return static_cast<size_t>(value);
}

// Best effort: a directory that cannot be read ends the loop without an error to the caller. It
// must run only under the writer lock, because it deletes by name prefix alone and would otherwise
// take the temporary file of a node still writing.
void remove_allowed_signers_leftovers(const std::string& data_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("allowed_signers.tmp-")) continue;
    // A code of its own keeps one failed removal from ending the loop, whose condition tests `ec`.
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

// Adds the slash only where `dir` lacks one: "/srv/r" and "/srv/r/" both give "/srv/r/.orvel" for
// the name ".orvel".
std::string join_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// The steps lean on each other in this order: the lock is taken before files in the data directory
// are cleared or written, the log is open before the sequencer starts, and the platform's settings
// are in place before it goes on the context. The first failure returns at once. `lock` belongs to
// the caller, so it stays filled when a later step fails.
Status<std::string> start_platform(ServingSettings& settings, NodeContext& node, const std::string& keys_path,
                                   WriterLock& lock, std::ostream& log) {
  const OptionArgs options(settings.options);
  // 8.1, 8.2.
  Result<TrustedKeys, IoError> keys = parse_trusted_keys(keys_path);
  if (!keys) return Err("--keys-file " + keys_path + ": " + keys.error().text());
  KeyRing ring;
  for (const TrustedKey& key : *keys) {
    // One key that the ring refuses ends the start; the rest are not tried, and the text gives
    // only the kind of fault.
    Result<ContentHash, SignatureError> registered = register_key(ring, key.public_key);
    if (!registered) return Err(std::string(signature_error_kind_name(registered.error().kind)));
  }
  // 8.3, 8.4.
  const std::string data_dir = join_path(node.root, ".orvel");
  if (Status<IoError> s = create_dirs(real_file_system(), data_dir, 0777); !s) return Err(s.error().text());
  Result<WriterLock, WriterLockFailure> taken = acquire_writer_lock(data_dir);
  if (!taken) return Err(writer_lock_error(data_dir, taken.error()));
  // The lock moves into the caller's object so that it is held beyond this function; `taken` is
  // destroyed on return.
  lock = std::move(*taken);
  // 8.5 to 8.7. A write of allowed_signers cut by a kill leaves its
  // temporary file "allowed_signers.tmp-{pid}"; under the lock no other node
  // writes here, so every such file is a leftover.
  remove_allowed_signers_leftovers(data_dir);
  if (Result<std::filesystem::path, IoError> s = write_allowed_signers(node.root, *keys); !s) {
    return Err(s.error().text());
  }
  Result<NodeIdentity, std::string> identity = load_node_identity(data_dir);
  if (!identity) return Err(std::move(identity.error()));
  // 8.8.
  // The open reads, decodes and hashes every record on several cores; the
  // same pass replays them into the view for the sequencer's start (8.10).
  std::optional<ReviewRetentionConfig> retention;
  // Retention exists only when a live limit is given, and a lapse time is looked at only inside
  // it. A limit of 100 with a lapse of 3600 is logged below as "100 live, incomplete lapse after
  // 3600s"; without the lapse, lapse_after stays empty and the other log line is used.
  if (settings.review_retention) {
    retention = ReviewRetentionConfig{};
    retention->live_limit = *settings.review_retention;
    if (settings.review_lapse_after_secs) {
      retention->lapse_after = std::chrono::seconds(*settings.review_lapse_after_secs);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> replay_stamp;
  // Taken once from the sequencer's own clock, before the log is read, and only when reviews can
  // lapse. Without a lapse time the replay is given no stamp.
  if (retention && retention->lapse_after) replay_stamp = system_sequencer_clock()->monotonic_now();
  LogReplay replay(retention, replay_stamp);
  const std::string log_path = join_path(data_dir, "ops.jsonl");
  // Every op of every repository, private ones included: the node's alone.
  if (Status<IoError> s = close_to_others(log_path); !s) return Err(log_path + ": " + s.error().text());
  {
    std::error_code absent;  // a new node has no log yet: nothing to expect
    // Any failure of file_size, and not just a missing log, takes the same path: the replay is
    // told no size and the start goes on to the open.
    const uintmax_t log_bytes = std::filesystem::file_size(log_path, absent);
    if (!absent) replay.expect_log_bytes(static_cast<uint64_t>(log_bytes));
  }
  LogScanSettings scan;
  scan.max_line_bytes = log_line_limit();
  // `replay` is filled while this call reads the log, so it must be complete in its settings
  // before this line and is of use to the sequencer only after it.
  Result<std::unique_ptr<FileOpLog>, OpLogError> op_log = open_op_log(log_path, real_file_system(), scan, &replay);
  if (!op_log) return Err(op_log.error().debug());
  // A torn tail is no failure: the open has succeeded by now, and this only tells the operator how
  // many bytes went.
  if (const std::optional<TornTail>& torn = (*op_log)->torn_tail()) {
    log << "orvel: recovered " << log_path << " from an unclean stop: " << torn->bytes
        << " byte(s) of a partly written trailing op were discarded. They were never acknowledged to a submitter, "
           "so no accepted operation was lost.\n";
  }
  // 8.9.
  install_keys_watcher(node, keys_path);

  // 8.10.
  SequencerStartOptions start_options;
  start_options.archive_lapsed_reviews = archive_lapsed_reviews;
  // Passed by address: `replay` is a local, alive for the start_sequencer call and gone when this
  // function returns.
  start_options.replayed = &replay;
  // The ring, the log and the node's keys are moved away here. `keys`, the parsed file, stays
  // behind and is read again below for the key ids and the final count. `retention` is the value
  // the replay was built with, so both work under the same limits.
  Result<PlatformState, std::string> started = start_sequencer(
      std::move(ring), std::move(*op_log), std::move(identity->keys), keys_path, retention, start_options);
  if (!started) return Err(std::move(started.error()));
  // The state gets its lasting address here, before the callbacks below capture platform.get().
  // Moving the PlatformState to another object after that would leave them pointing at the wrong
  // one.
  auto platform = std::make_shared<PlatformState>(std::move(*started));
  install_governance(*platform);

  // 8.11.
  platform->op_log_path = log_path;
  platform->lag_log_path = join_path(data_dir, "lag.jsonl");
  platform->batch_limit = settings.batch_limit;
  platform->push_ref_limit = settings.push_ref_limit;
  {
    // The sequencer has been started by now, so the limits are set under the mutex that belongs to
    // the holdings.
    std::lock_guard<std::mutex> hold(platform->cells.ref_holdings->mutex);
    platform->cells.ref_holdings->limits = settings.ref_limits;
  }
  // A ref moved through the API reaches git as soon as it is durable.
  platform->push_ledger = std::make_shared<PushLedger>(platform->landings);
  platform->ref_agreement = std::make_shared<RefAgreementMonitor>(platform->cells.view, node.root, platform->landings);
  // The follower asks the ledger about a key through this function. Capturing the shared_ptr keeps
  // the ledger alive for as long as the follower holds the function.
  auto follower = std::make_shared<GitLandingFollower>(
      node.root, [ledger = platform->push_ledger](const std::string& key) { return ledger->defer_if_held(key); });
  // This callback, ref_target_faults and follow_log_in_git share one follower through shared_ptr
  // copies, so it lives until the last of them is gone.
  platform->follow_landing_in_git = [follower](std::string_view payload, const ViewOp* decoded) {
    follower->follow(payload, decoded);
  };
  platform->ref_target_faults = [follower](const std::vector<const ViewOp*>& ops) {
    return follower->target_faults(ops);
  };
  platform->symbolic_ref_in_git = [root = node.root](std::string_view repo, std::string_view ref)
      -> Result<std::optional<std::string>, std::string> {
    Result<std::string, IoError> repo_dir = validate_repo_name(root, repo);
    // A repository name that does not validate is answered as "no symbolic ref" rather than as an
    // error; an error from this callback comes from git_symbolic_ref_target alone.
    if (!repo_dir) return std::optional<std::string>();
    return git_symbolic_ref_target(*repo_dir, ref);
  };
  // The platform owns this function, so it outlives every call of it.
  platform->follow_log_in_git = [follower, state = platform.get()](const std::vector<std::string>& keys) {
    follower->bring_to_log(keys, [state](const std::vector<std::string>& asked) {
      std::map<std::string, std::optional<ContentHash>> values;
      // One guard covers the whole loop, so all the values come from a single state of the view.
      // They are copied out because the guard ends with this call. A key without a ref is still
      // answered: asked for a and b with only a in the view, the map holds a's hash and an empty
      // value for b.
      ViewCell::Guard guard = state->cells.view->lock();
      for (const std::string& key : asked) {
        auto found = guard.view().refs.find(key);
        values[key] = found == guard.view().refs.end() ? std::nullopt : std::optional<ContentHash>(found->second);
      }
      return values;
    });
  };

  // git over ssh applies a push as sshd's child: the push is settled once
  // its receive-pack has ended, as the gateway settles its own.
  auto ssh_git_watch = std::make_shared<ProcessEndWatch>();
  // Its quarantine, if the git was killed, is swept then too.
  platform->settle_when_git_ends = [ssh_git_watch, state = platform.get(), root = node.root,
                                    sweeper = node.quarantines](UniqueFd receive_pack, const std::string& push) {
    // The inner function can run after this call has returned, so it holds copies of the root, the
    // push and the sweeper. The push is settled before the sweep, and the sweep is left out when
    // the node has no sweeper.
    ssh_git_watch->when_ended(std::move(receive_pack), [state, root, push, sweeper] {
      settle_push(*state, *state->governance, root, push);
      if (sweeper) sweeper->sweep_all();
    });
  };

  // 8.12.
  if (settings.newcomer_audit && settings.newcomer_adjudications) {
    // The ids come from the parsed key file because the ring was moved into the sequencer above.
    std::vector<std::string> key_ids;
    for (const TrustedKey& key : *keys) key_ids.push_back(key.key_id);
    if (Status<std::string> s = open_newcomer_files(*platform, *settings.newcomer_audit,
                                                    *settings.newcomer_adjudications, key_ids, log);
        !s) {
      return s;
    }
    log << "newcomer harm audit enabled\n";
  }
  // 8.13.
  if (settings.review_adjudications) {
    if (Status<std::string> s = open_review_adjudications(*platform, *settings.review_adjudications); !s) return s;
    log << "review adjudications enabled (T2 stays indeterminate)\n";
  }

  // 8.14.
  if (std::optional<std::string> journal = option_value(options, "--journal")) {
    if (Status<IoError> s = start_lag_journal(platform->cells.lag_switch, *journal); !s)
      return Err("--journal " + *journal + ": " + s.error().text());
  }
  // 8.15.
  if (std::optional<std::string> hooks = option_value(options, "--hooks-file")) {
    // Lines logged so far go out first, ahead of whatever the webhook start may print by another
    // route.
    log << std::flush;
    HookRuntime runtime;
    // The option is named in two ways: this function goes along with the runtime for faults worded
    // there, while named_by_option below words the error that the start returns.
    runtime.name_fault = input_file_fault_namer("--hooks-file", *hooks);
    if (Status<std::string> s = start_webhooks(*platform->cells.hooks, *hooks, join_path(data_dir, "hooks.jsonl"),
                                               std::move(runtime));
        !s) {
      return Err(named_by_option("--hooks-file", *hooks, std::move(s.error())));
    }
  }
  // 8.16.
  if (has_option(options, "--require-scope")) {
    // Flags of this kind are only raised in this function (require_assignment and require_review
    // likewise). Without the option, the value the platform began with stands.
    platform->cells.require_scope->store(true);
    log << "signed op scopes required (a signature is admissible on this log once, and on no other node)\n";
  }
  // 8.17.
  if (retention) {
    if (retention->lapse_after) {
      log << "review retention enabled (" << retention->live_limit << " live, incomplete lapse after "
          << retention->lapse_after->count() << "s)\n";
    } else {
      log << "review retention enabled (" << retention->live_limit << " live, incomplete reviews never lapse)\n";
    }
  }
  // 8.18.
  if (Status<std::string> s = check_reviewer_assignment_rule(options); !s) return s;
  // The conflict graph and --require-assignment are looked at only inside this branch, so without
  // a reviewers file neither has an effect here. The graph also needs its distance: one without
  // the other installs nothing.
  if (std::optional<std::string> reviewers = option_value(options, "--reviewers-file")) {
    platform->reviewers_file = *reviewers;
    log << "reviewer assignment enabled (" << *reviewers << ")\n";
    if (settings.reviewer_conflict_graph && settings.reviewer_conflict_distance) {
      platform->reviewer_conflict_graph =
          ReviewerConflictGraph{*settings.reviewer_conflict_graph, *settings.reviewer_conflict_distance};
      log << "reviewer conflict graph enabled (distance " << *settings.reviewer_conflict_distance << ")\n";
    }
    if (has_option(options, "--require-assignment")) {
      platform->cells.require_assignment->store(true);
      log << "reviewer assignment required (self-named reviewers refused)\n";
    }
  }
  // 8.19.
  if (Status<std::string> s = check_protected_refs_rule(options); !s) return s;
  // The options nest: --require-review counts here only with --protected-refs, and the ownership
  // rule only with both of them and --acl-file.
  if (std::optional<std::string> protected_refs = option_value(options, "--protected-refs")) {
    platform->install_protected_refs(*protected_refs);
    log << "protected refs enabled (" << *protected_refs << ")\n";
    if (has_option(options, "--require-review")) {
      platform->cells.require_review->store(true);
      log << "protected refs require approval from two distinct operators to land (this daemon's own pushes "
             "included)\n";
      if (option_value(options, "--acl-file")) {
        // The option is known to be present, so an Ok means node.acl is set, which the log line
        // below relies on. An ACL given without --require-review is not loaded by this step;
        // load_acl_option can still be called for it later.
        if (Status<std::string> s = load_acl_option(node, options); !s) return s;
        // The platform gets the AclState that the context holds, not a second load of the file, so
        // both see the same grants.
        platform->set_ownership_acl(node.acl);
        log << "repository ownership enabled (" << node.acl->path()
            << "): on a repo somebody holds `own` over, one owner's assent lands a protected ref and the "
               "two-operator rule does not also apply\n";
      }
    }
  }
  // 8.20.
  install_platform_state(node, std::move(platform));
  // `platform` has been moved from; code added below this point has to go through node.platform.
  log << "platform API enabled (" << keys->size() << " actor keys)\n";
  // 8.21.
  Result<std::optional<QueueSettings>, std::string> queue =
      load_queue_settings(options, [](const std::string& path)
                                       -> Result<std::shared_ptr<const DifferentialCommand>, std::string> {
        // load_queue_settings calls this with a path. The result is wrapped as shared and const,
        // so its holders use one command that none of them can change.
        Result<DifferentialCommand, std::string> command = read_differential_command(path);
        if (!command) return Err(std::move(command.error()));
        return std::shared_ptr<const DifferentialCommand>(
            std::make_shared<const DifferentialCommand>(std::move(*command)));
      });
  if (!queue) return Err(std::move(queue.error()));
  // An error has already ended the start; an empty optional means no merge queue was asked for,
  // and the step ends without a message.
  if (*queue) {
    // Under a root node every CI job runs as nobody and must be able to
    // enter its worktree below the queue tree: refuse a tree it cannot reach
    // now, rather than let every job end "could not start".
    if (option_value(options, "--queue-job-uids") && ::geteuid() != 0)
      return Err(std::string("--queue-job-uids needs a node started as root: only root runs CI jobs as other users"));
    // The default identity is used unless the queue has dedicated job users, in which case one of
    // them stands in for the rest in the probe. With no identity at all there is nobody to test
    // for, and the probe is skipped.
    std::optional<JobIdentity> job_user = default_job_identity();
    if ((*queue)->job_users && (*queue)->job_users->is_dedicated()) job_user = (*queue)->job_users->acquire().identity();
    if (job_user) {
      if (std::optional<Unsearchable> at = first_unsearchable((*queue)->queue_tree, *job_user)) {
        return Err(unreachable_queue_tree_text((*queue)->queue_tree, *job_user, *at));
      }
    }
    // Installed only after the reach check, so a refused queue tree leaves node.queue_settings as
    // it was. The double star goes through the Result and then the optional.
    node.queue_settings = std::move(**queue);
    log << "merge queue enabled (POST /api/queue/run)\n";
  }
  return Ok{};
}

// node.acl is the mark that the load is done: a second call returns Ok without reading the file
// again, so its callers share one AclState. After a failed load it is still null, and another call
// would read the file anew.
Status<std::string> load_acl_option(NodeContext& node, const OptionArgs& options) {
  if (node.acl) return Ok{};
  std::optional<std::string> path = option_value(options, "--acl-file");
  if (!path) return Ok{};
  Result<std::shared_ptr<AclState>, std::string> acl = load_acl_file(*path, unix_seconds_now(), stderr);
  std::fflush(stderr);
  if (!acl) return Err(named_by_option("--acl-file", *path, std::move(acl.error())));
  node.acl = std::move(*acl);
  // Set only after the load, so it serves faults met from then on; an error of this first load is
  // worded by named_by_option above.
  node.acl->set_fault_namer(input_file_fault_namer("--acl-file", *path));
  // Called here and at the end of load_accounts_file, so it runs after each of the two is
  // installed, whichever comes last.
  link_grant_source(node);
  return Ok{};
}

namespace {

// Earlier versions of the node rewrote the trusted-keys file through a
// temporary file beside it, ".{name}.tmp-{pid}-{nanoseconds}", which a kill
// could leave behind; this node never writes there, so such files are
// removed, beside the path given and beside the file it reaches.
void remove_keys_file_leftovers(const std::string& keys_path) {
  std::error_code ec;
  // A set, so a path whose absolute and canonical forms agree is searched once. If /etc/keys links
  // to /srv/k/main, /etc is searched for leftovers of "keys" and /srv/k for those of "main". When
  // the path cannot be resolved, only the absolute form is used.
  std::set<std::filesystem::path> files = {std::filesystem::absolute(keys_path, ec)};
  if (std::filesystem::path target = std::filesystem::canonical(keys_path, ec); !ec) files.insert(target);
  for (const std::filesystem::path& file : files) {
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    // `ec` serves both directories: a successful open clears it, so a failure in the first does
    // not stop the search of the second.
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      // What follows the prefix must be digits, a dash and digits, with neither part empty. For a
      // file "keys", ".keys.tmp-812-1699" leaves "812-1699", splits at 3 and is removed.
      // ".keys.tmp-812" has no dash, and ".keys.tmp-812-1-2" leaves "1-2" after the first one, so
      // both stay.
      const size_t dash = rest.find('-');
      auto digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
      };
      if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) continue;
      std::error_code removed;
      std::filesystem::remove(it->path(), removed);
    }
  }
}

}  // namespace

// Gathers what earlier steps put on the context, loads the store, and only then changes the
// context. Operator names, ACL, sessions and platform must therefore be in place before the call;
// one that is missing is passed on as absent.
Status<std::string> load_accounts_file(NodeContext& node, const AccountsLoad& load, std::ostream& log) {
  AccountsStartup startup;
  startup.path = load.accounts_path;
  if (node.auth_users) {
    NameSet names;
    // Only the user names are handed on, not the tokens beside them. The set is given even when it
    // is empty, which keeps "no users" apart from "no auth file".
    for (const auto& [user, token] : *node.auth_users) names.insert(user);
    startup.operator_names = std::move(names);
  }
  startup.acl_loaded = node.acl != nullptr;
  startup.acl = node.acl;
  startup.authorized_keys = load.authorized_keys;
  startup.sessions = node.sessions;
  if (node.platform) startup.key_names = node.platform->cells.key_registry;
  if (load.bind_keys_into) {
    remove_keys_file_leftovers(*load.bind_keys_into);
    KeyBindingSettings binding;
    binding.trusted_keys_file = *load.bind_keys_into;
    if (node.platform && node.platform->node_key) {
      binding.node_public_key_hex = hex_lower(node.platform->node_key->public_key());
    }
    startup.key_binding = std::move(binding);
  }
  log << std::flush;
  // No recursion: the AccountsStartup argument picks another overload of the same name.
  Result<std::shared_ptr<AccountStore>, std::string> store = load_accounts_file(startup, log);
  if (!store) return Err(std::move(store.error()));
  node.ssh_keys_enabled = load.authorized_keys.has_value();
  auto service = std::make_shared<AccountStoreService>(std::move(*store));
  if (node.platform) {
    node.platform->cells.account_signers->attach(service);
    if (node.platform->cells.key_registry) {
      // These lines are for the operator only; none of them stops the start.
      for (const std::string& line : kept_apart_lines(*node.platform->cells.key_registry->load(), *service)) {
        log << line << "\n";
      }
    }
  }
  if (node.passkeys_enabled && node.platform) {
    attach_accounts_to_passkey_store(*node.platform->cells.passkey_store, service);
  }
  // Last use of `service`: the move empties it, so the signers and the passkey store have to be
  // given their copies before this line.
  node.accounts = std::move(service);
  link_grant_source(node);
  return Ok{};
}

// Skipped paths and removed leftovers are reported on stderr and do not fail the start. The number
// returned is the `adopted` count, while graphs are refreshed for each name in `repos`.
Result<uint64_t, std::string> adopt_repositories(NodeContext& node) {
  Result<Adoption, IoError> adopted = adopt_repositories(node.root);
  if (!adopted) return Err(adopted.error().text());
  for (const std::string& skipped : adopted->skipped) {
    std::fprintf(stderr, "orvel: skipped while looking for repositories: %s\n", skipped.c_str());
  }
  for (const std::string& removed : adopted->quarantines_removed) {
    std::fprintf(stderr, "orvel: removed %s, left by a push that never finished\n", removed.c_str());
  }
  for (const std::string& removed : adopted->config_locks_removed) {
    std::fprintf(stderr, "orvel: removed %s, left by a configuration write of an earlier start that was stopped\n",
                 removed.c_str());
  }
  for (const std::string& removed : adopted->upkeep_leftovers_removed) {
    std::fprintf(stderr, "orvel: removed %s, left by a repack or graph write that never finished\n", removed.c_str());
  }
  // Graphs are written in the background: a large repository never holds
  // up the start.
  if (node.commit_graphs) {
    for (const std::string& name : adopted->repos) node.commit_graphs->refresh(name);
  }
  return static_cast<uint64_t>(adopted->adopted);
}

// AlreadyExists is the one creation error that is not fatal. Creating "tools" on a first start
// returns true; on the next start the creation fails with AlreadyExists, the repository is
// prepared for serving and the result is false.
Result<bool, std::string> create_repository(NodeContext& node, const std::string& name) {
  Status<IoError> created = create_bare_repo(node.root, name);
  if (!created) {
    if (created.error().kind != IoError::Kind::AlreadyExists) return Err(created.error().text());
    if (Status<IoError> prepared = prepare_served_repo(node.root, name); !prepared) {
      return Err(prepared.error().text());
    }
  }
  if (node.commit_graphs) node.commit_graphs->refresh(name);
  return created.ok();
}

// Read from the environment at each call: once for the wait and again for every message about an
// ended process.
static std::chrono::milliseconds cut_off_push_wait() {
  // Tests shorten the wait.
  return milliseconds_from_environment("ORVEL_CUT_OFF_PUSH_WAIT_MS", std::chrono::seconds(30),
                                       std::chrono::minutes(10));
}

Result<std::vector<JournalledPush>, std::string> read_leftover_pushes(NodeContext& node) {
  if (!node.platform) return std::vector<JournalledPush>{};
  std::optional<std::string> dir = push_journal_dir(*node.platform);
  if (!dir) return std::vector<JournalledPush>{};
  Result<std::vector<JournalledPush>, DamagedJournal> pushes = read_push_journals(*dir);
  // A damaged journal returns before the wait below, so no receive-pack is ended on the word of a
  // journal that could not be read.
  if (!pushes) return Err(damaged_journal_text(pushes.error()));
  // git left running by the killed node finishes before anything is compared.
  for (int pid : wait_for_cut_off_pushes(node.root, *pushes, cut_off_push_wait())) {
    std::fprintf(stderr,
                 "orvel: ended git's receive-pack %d: it still ran a push cut off by the node's last end, %lld ms "
                 "after the start began to wait for it\n",
                 pid, static_cast<long long>(cut_off_push_wait().count()));
  }
  return std::move(*pushes);
}

// Needs the list from read_leftover_pushes, whose wait comes first: a receive-pack still running
// could move refs while they are being compared with the log.
std::vector<LeftoverPush> settle_leftover_pushes(NodeContext& node, const std::vector<JournalledPush>& pushes) {
  if (!node.platform) return {};
  return settle_leftover_pushes(*node.platform, *node.platform->governance, node.root, pushes);
}

Reconciliation reconcile_repos(NodeContext& node) {
  if (!node.platform) return {};
  // governance is dereferenced here, so this relies on start_platform having installed it on the
  // platform.
  return reconcile_repos(node.platform.get(), *node.platform->governance, node.root);
}

}  // namespace orvel
