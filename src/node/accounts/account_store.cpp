#include "node/accounts/account_store.h"

#include <mutex>

#include "node/accounts/account_tokens.h"
#include "node/accounts/authorized_keys.h"
#include "node/accounts/write_file_atomically.h"

namespace orvel {

AccountStore::AccountStore(AccountStoreConfig config, AccountsState state)
    : config_(std::move(config)), state_(std::move(state)) {
  if (!config_.fs) config_.fs = &real_file_system();
  if (!config_.clock) config_.clock = unix_now;
}

Status<std::string> AccountStore::update(const std::function<Edit(AccountsState&)>& edit) {
  std::unique_lock lock(mu_);
  AccountsState draft = state_;
  if (edit(draft) == Edit::Discard) return Ok{};
  if (Status<std::string> s = persist_account_store(*this, draft, serialize_accounts_state(state_)); !s) {
    return s;
  }
  state_ = std::move(draft);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return Ok{};
}

std::vector<AccountGrant> AccountStore::grants() const {
  return read([](const AccountsState& s) { return account_grants(s); });
}

AccountChannels AccountStore::channels() const {
  return read([](const AccountsState& s) { return account_channels(s); });
}

std::shared_ptr<const KeyRegistry> AccountStore::trusted_key_names() const {
  if (!config_.key_names) return nullptr;
  return config_.key_names->load();
}

std::shared_ptr<const AclTable> AccountStore::acl_table() const {
  if (!config_.acl) return nullptr;
  return config_.acl->table();
}

void AccountStore::end_sessions(std::string_view user) const {
  if (config_.sessions) config_.sessions->end_sessions_of(user);
}

void AccountStore::end_passkey_sessions(std::string_view user, std::string_view credential_id) const {
  if (config_.sessions) config_.sessions->end_passkey_sessions(user, credential_id);
}

Status<std::string> persist_account_store(const AccountStore& store, const AccountsState& state,
                                          const std::string& previous_text) {
  FileSystem& fs = store.file_system();
  if (Status<std::string> s = write_file_atomically(store.file_path(), serialize_accounts_state(state), fs); !s) {
    return s;
  }
  if (Status<std::string> s = write_authorized_keys(store, state); !s) {
    // Keep the two files telling the same story as the state in memory.
    (void)write_file_atomically(store.file_path(), previous_text, fs);
    return s;
  }
  return Ok{};
}

Result<std::shared_ptr<AccountStore>, std::string> load_accounts_file(const AccountsStartup& startup,
                                                                      std::ostream& log, FileSystem& fs,
                                                                      UnixClock clock) {
  if (!startup.operator_names) {
    return Err(std::string(
        "--accounts-file needs --auth-file: an issued token is checked where every other credential is"));
  }
  if (!startup.acl_loaded) {
    return Err(std::string(
        "--accounts-file needs --acl-file: without a table to grade them against, an issued grant would be "
        "a grant to every repository"));
  }
  Result<AccountsState, std::string> state = read_accounts_file(startup.path, fs);
  if (!state) return Err(std::move(state).error());
  // A write cut by a kill leaves its temporary file; the next write would
  // reuse it, but none may come, so it goes now.
  (void)fs.unlink(startup.path + ".tmp");

  AccountStoreConfig config;
  config.file_path = startup.path;
  config.authorized_keys = startup.authorized_keys;
  config.key_binding = startup.key_binding;
  config.operator_names = *startup.operator_names;
  config.fs = &fs;
  config.clock = std::move(clock);
  config.sessions = startup.sessions;
  config.key_names = startup.key_names;
  config.acl = startup.acl;
  auto store = std::make_shared<AccountStore>(std::move(config), std::move(*state));

  Status<std::string> keys = store->read([&](const AccountsState& s) { return write_authorized_keys(*store, s); });
  if (!keys) return Err(std::move(keys).error());

  size_t issued = store->read([](const AccountsState& s) { return s.accounts.size(); });
  log << "accounts enabled (" << issued << " issued)\n";
  return store;
}

void print_key_binding_line(const std::string& trusted_keys_file, std::ostream& log) {
  log << "accounts: redemption may bind one actor key, kept with its account in the accounts file and in "
         "force beside the keys of "
      << trusted_keys_file
      << " (never written there). The invite is still the operator's assertion; revoking the account revokes "
         "that key\n";
}

void print_accounts_lines(const AccountsStartup& startup, std::ostream& log) {
  log << "accounts: invite-only self-service at /api/accounts (an @node write grant issues; the store can "
         "never grant @node)\n";
  if (startup.authorized_keys) {
    log << "accounts: writing " << startup.authorized_keys->keys_file
        << " \xE2\x80\x94 point sshd's AuthorizedKeysFile at it once, and never edit it: it is regenerated on "
           "every account change\n";
  }
}

GrantsInForce grants_in_force(const AclTable& file, const AccountStore* store, uint64_t now) {
  if (!store) return build_grants_in_force(file, {}, now);
  std::vector<AccountGrant> grants = store->grants();
  return build_grants_in_force(file, grants, now, store->channels());
}

}  // namespace orvel
