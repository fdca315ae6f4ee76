#include "node/startup/feature_steps.h"

#include <cstdio>

#include "common/file_system.h"
#include "node/platform/hook_callbacks.h"
#include "node/repos/repo_setup.h"
#include "node/startup/node_identity.h"
#include "node/startup/option_rules.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "oplog/trusted_keys.h"

namespace orvel {

namespace {

std::string join_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

Status<std::string> start_platform(ServingSettings& settings, NodeContext& node, const std::string& keys_path,
                                   WriterLock& lock, std::ostream& log) {
  const OptionArgs options(settings.options);
  // 8.1, 8.2.
  Result<TrustedKeys, IoError> keys = parse_trusted_keys(keys_path);
  if (!keys) return Err(keys.error().text());
  KeyRing ring;
  for (const TrustedKey& key : *keys) {
    Result<ContentHash, SignatureError> registered = register_key(ring, key.public_key);
    if (!registered) return Err(std::string(signature_error_kind_name(registered.error().kind)));
  }
  // 8.3, 8.4.
  const std::string data_dir = join_path(node.root, ".orvel");
  if (Status<IoError> s = create_dirs(real_file_system(), data_dir, 0777); !s) return Err(s.error().text());
  Result<WriterLock, WriterLockFailure> taken = acquire_writer_lock(data_dir);
  if (!taken) return Err(writer_lock_error(data_dir, taken.error()));
  lock = std::move(*taken);
  // 8.5 to 8.7.
  if (Result<std::filesystem::path, IoError> s = write_allowed_signers(node.root, *keys); !s) {
    return Err(s.error().text());
  }
  Result<NodeIdentity, std::string> identity = load_node_identity(data_dir);
  if (!identity) return Err(std::move(identity.error()));
  // 8.8.
  const std::string log_path = join_path(data_dir, "ops.jsonl");
  Result<std::unique_ptr<FileOpLog>, OpLogError> op_log = open_op_log(log_path);
  if (!op_log) return Err(op_log.error().debug());
  if (const std::optional<TornTail>& torn = (*op_log)->torn_tail()) {
    log << "orvel: recovered " << log_path << " from an unclean stop: " << torn->bytes
        << " byte(s) of a partly written trailing op were discarded. They were never acknowledged to a submitter, "
           "so no accepted operation was lost.\n";
  }
  // 8.9.
  install_keys_watcher(node, keys_path);
  // 8.10 onwards need the sequencer's decider.
  (void)options;
  (void)ring;
  return Err(std::string("--keys-file: the sequencer is not in this build yet"));
}

Status<std::string> load_accounts_file(NodeContext&, const AccountsLoad&, std::ostream&) { return Ok{}; }

Result<uint64_t, std::string> adopt_repositories(NodeContext& node) {
  Result<Adoption, IoError> adopted = adopt_repositories(node.root);
  if (!adopted) return Err(adopted.error().text());
  for (const std::string& skipped : adopted->skipped) {
    std::fprintf(stderr, "orvel: skipped while looking for repositories: %s\n", skipped.c_str());
  }
  return static_cast<uint64_t>(adopted->adopted);
}

Result<bool, std::string> create_repository(NodeContext& node, const std::string& name) {
  Status<IoError> created = create_bare_repo(node.root, name);
  if (created) return true;
  if (created.error().kind != IoError::Kind::AlreadyExists) return Err(created.error().text());
  if (Status<IoError> prepared = prepare_served_repo(node.root, name); !prepared) return Err(prepared.error().text());
  return false;
}

Reconciliation reconcile_repos(NodeContext& node) {
  return reconcile_repos(node.platform.get(), default_push_services(), node.root);
}

}  // namespace orvel
