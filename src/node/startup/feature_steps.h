// The start-up steps that hand their work to other features: the log-backed
// platform (--keys-file), the accounts store (--accounts-file), repository
// adoption and creation, and reconciliation of git with the log. Each is one
// function here; a feature not yet in this build leaves its step doing
// nothing and printing nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"
#include "node/startup/node_options.h"
#include "node/accounts/account_store.h"
#include "node/repos/push_settle.h"
#include "node/repos/reconcile.h"
#include "node/startup/node_context.h"
#include "node/startup/serving_settings.h"
#include "node/startup/writer_lock.h"

namespace orvel {

// Step 8 with --keys-file: the trusted keys and the key ring, the data
// directory and its lock (held in `lock` from then on), allowed_signers, the
// node identity, the op log with recovery, the keys watcher, the sequencer,
// the platform's settings and flags, and the merge queue.
Status<std::string> start_platform(ServingSettings& settings, NodeContext& node, const std::string& keys_path,
                                   WriterLock& lock, std::ostream& log);

struct AccountsLoad {
  std::string accounts_path;
  std::optional<AuthorizedKeysSettings> authorized_keys;
  std::optional<std::string> bind_keys_into;  // the trusted-keys path with --invite-binds-keys
};

// Step 11: loads the accounts store (the rules on --auth-file and --acl-file
// first), writes the authorized_keys file, prints "accounts enabled ({}
// issued)", sets the ssh-keys flag, attaches the store to the platform's
// passkey store when passkeys are on and installs it on the context. Nothing
// is installed when loading fails.
// Loads --acl-file into node.acl, once: the ownership gate of the platform
// (with --require-review) and the grants in force share it. Nothing without
// the option.
Status<std::string> load_acl_option(NodeContext& node, const OptionArgs& options);

Status<std::string> load_accounts_file(NodeContext& node, const AccountsLoad& load, std::ostream& log);

// Step 16: adopts the bare repositories already under the root; their number.
Result<uint64_t, std::string> adopt_repositories(NodeContext& node);
// Step 16: creates one --create repository; false when it already existed
// (it is then configured instead).
Result<bool, std::string> create_repository(NodeContext& node, const std::string& name);

// Step 16, first: the pushes the push journal holds (platform/push_journal.h),
// once every receive-pack the killed node left running in their repositories
// has ended: one still running after 30 s is ended by the node, and said
// ("orvel: ended git's receive-pack <pid>: ..."); a damaged journal is the
// error that ends the start-up. Nothing on a node without the platform.
Result<std::vector<JournalledPush>, std::string> read_leftover_pushes(NodeContext& node);

// Step 18, first: takes git and the log to one side of each of those pushes
// (push_settle.h); nothing on a node without the platform.
std::vector<LeftoverPush> settle_leftover_pushes(NodeContext& node, const std::vector<JournalledPush>& pushes);

// Step 18: settles every repository's refs with the log (reconcile.h); three
// empty lists on a node without the platform.
Reconciliation reconcile_repos(NodeContext& node);

}  // namespace orvel
