#include "node/accounts/account_store.h"

#include <algorithm>
#include <mutex>

#include "common/file_text.h"
#include "node/accounts/account_tokens.h"
#include "node/accounts/accounts_file_place.h"
#include "node/accounts/authorized_keys.h"
#include "node/accounts/write_file_atomically.h"

namespace orvel {

namespace {

FileSystem& file_system_of(const AccountStoreConfig& config) {
  return config.fs ? *config.fs : real_file_system();
}

// The retirements `state` holds that `held` does not, as the lines to
// append, and `state`'s sets emptied. A revoked key goes on its account's
// line when the name is retired in the same change.
std::vector<RetirementEntry> take_retirements(AccountsState& state, const Retirements& held) {
  std::vector<RetirementEntry> out;
  std::set<std::pair<std::string, std::string>> keys = std::move(state.revoked_actor_keys);
  state.revoked_actor_keys.clear();
  for (const std::string& name : state.retired) {
    RetirementEntry e{name, {}, {}};
    // The channels "<name>/…" sort together, right after "<name>/".
    auto own = keys.lower_bound({name + "/", std::string()});
    if (own != keys.end() && own->first.starts_with(name + "/")) {
      e.channel = own->first;
      e.key = own->second;
      keys.erase(own);
    }
    if (!held.holds(e)) out.push_back(std::move(e));
  }
  state.retired.clear();
  for (const auto& [channel, key] : keys) {
    RetirementEntry e{{}, channel, key};
    if (!held.holds(e)) out.push_back(std::move(e));
  }
  return out;
}

// Something the node keeps that only issued accounts leave: revocations in
// the retirements file, or key lines in the authorized_keys file the node
// writes for sshd. Nothing when neither holds any.
std::optional<std::string> sign_of_accounts(const RetirementsFile& retirements, const AccountsStartup& startup,
                                            FileSystem& fs) {
  if (const uint64_t lines = retirements.record().lines; lines > 0) {
    return retirements.path() + " holds " + std::to_string(lines) + " revocations";
  }
  if (!startup.authorized_keys) return std::nullopt;
  const std::string& keys_file = startup.authorized_keys->keys_file;
  Result<std::string, IoError> keys = read_file_bytes(keys_file, fs);
  if (!keys) return std::nullopt;
  size_t lines = 0;
  for (size_t at = 0; at < keys->size();) {
    const size_t end = std::min(keys->find('\n', at), keys->size());
    if (std::string_view(*keys).substr(at, end - at).starts_with(kAuthorizedKeysLineStart)) ++lines;
    at = end + 1;
  }
  if (lines == 0) return std::nullopt;
  return keys_file + ", which this node writes for sshd, holds " + std::to_string(lines) + " ssh keys of its accounts";
}

// The refusal of a start whose accounts file is missing or blank while
// `sign` shows that the node has issued accounts.
std::string accounts_file_lost(const AccountsFilePlace& place, AccountsFileFound found, const std::string& sign) {
  const std::string named = place.file == place.given ? place.given : place.given + " (a link to " + place.file + ")";
  std::string text = named + (found == AccountsFileFound::Missing ? ": missing" : ": empty") + ", but " + sign +
                     ": this node has issued accounts. Restore " + place.file +
                     " from a backup (or mount the volume it is on) before starting: without it every account's "
                     "token and keys would stop working, and revoked names could be issued again. Only when no "
                     "copy exists anywhere: write {\"format_version\":1} into " +
                     place.file + " to start with no accounts";
  if (sign.starts_with(place.retired)) text += "; the revocations in " + place.retired + " stay in force";
  return text;
}

}  // namespace

AccountStore::AccountStore(AccountStoreConfig config, AccountsState state, std::optional<RetirementsFile> retirements)
    : config_(std::move(config)),
      state_(std::move(state)),
      retirements_(retirements ? std::move(*retirements)
                               : RetirementsFile(retirements_path_for(config_.file_path), file_system_of(config_))) {
  if (!config_.fs) config_.fs = &real_file_system();
  if (!config_.clock) config_.clock = unix_now;
  index_redemptions(state_);
}

Status<std::string> AccountStore::update(const std::function<Edit(AccountsState&)>& edit) {
  std::unique_lock lock(mu_);
  AccountsState draft = state_;
  if (edit(draft) == Edit::Discard) return Ok{};
  const std::vector<RetirementEntry> retiring = take_retirements(draft, retirements_.sets());
  if (!retiring.empty()) {
    if (Status<std::string> s = retirements_.append(retiring); !s) return s;
  }
  // The accounts file records what the retirements file holds with this change.
  draft.retirements = retirements_.record();
  if (Status<std::string> s = persist_account_store(*this, draft, serialize_accounts_state(state_)); !s) {
    if (retiring.empty() || retirements_.take_back(retiring)) return s;
    // The retirement lines stand, synced: the change is committed by them,
    // and memory holds it as the next start-up will.
    state_ = std::move(draft);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return s;
  }
  retirements_.commit(retiring);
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
  Result<AccountsFilePlace, std::string> place = place_accounts_file(startup.path);
  if (!place) return Err(std::move(place).error());
  Result<AccountsFileRead, std::string> read = read_accounts_file_found(place->file, fs);
  if (!read) return Err(std::move(read).error());
  AccountsState* state = &read->state;
  // A write cut by a kill leaves its temporary file; the next write would
  // reuse it, but none may come, so it goes now.
  (void)fs.unlink(place->file + ".tmp");
  RetirementsFile retirements(place->retired, fs);
  std::vector<std::string> notes;
  if (Status<std::string> s = retirements.load(state->retirements, place->file, &notes); !s) {
    return Err(std::move(s).error());
  }
  for (const std::string& note : notes) log << "accounts: " << note << "\n";
  if (read->found != AccountsFileFound::Written) {
    if (std::optional<std::string> sign = sign_of_accounts(retirements, startup, fs)) {
      return Err(accounts_file_lost(*place, read->found, *sign));
    }
  }
  // Retirements an older accounts file holds move into the retirements file,
  // synced before any rewrite of the accounts file can drop them.
  if (std::vector<RetirementEntry> moved = take_retirements(*state, retirements.sets()); !moved.empty()) {
    if (Status<std::string> s = retirements.append(moved); !s) return Err(std::move(s).error());
    retirements.commit(moved);
    log << "accounts: " << moved.size() << " retirements moved from " << place->file << " to "
        << retirements.path() << "\n";
  }
  // An account whose name is retired was revoked by a revocation cut after
  // its retirement line was synced: that line is its commit, so the
  // revocation is finished here, as it would have been.
  std::vector<RetirementEntry> keys_of_cut;
  std::vector<std::string> cut;
  for (const auto& [user, account] : state->accounts) {
    if (!retirements.sets().name_retired(user)) continue;
    cut.push_back(user);
    if (account.actor_key) {
      RetirementEntry key{{}, account.actor_key->channel, account.actor_key->key};
      if (!retirements.sets().holds(key)) keys_of_cut.push_back(std::move(key));
    }
  }
  if (!cut.empty()) {
    if (!keys_of_cut.empty()) {
      if (Status<std::string> s = retirements.append(keys_of_cut); !s) return Err(std::move(s).error());
      retirements.commit(keys_of_cut);
    }
    for (const std::string& user : cut) {
      state->accounts.erase(user);
      std::erase_if(state->invites, [&](const auto& entry) { return entry.second.user && *entry.second.user == user; });
      log << "accounts: the revocation of `" << user << "` was cut before its accounts file was written; finished\n";
    }
    index_redemptions(*state);
  }
  // The accounts file records what the retirements file holds from here on:
  // lines a cut revocation left, those an older file's lists moved, and the
  // first record of a file written before it was kept.
  const RetirementsRecord held = retirements.record();
  if (!cut.empty() || (state->retirements ? *state->retirements != held : held.lines > 0)) {
    state->retirements = held;
    if (Status<std::string> s = write_file_atomically(place->file, serialize_accounts_state(*state), fs); !s) {
      return Err(std::move(s).error());
    }
  }

  AccountStoreConfig config;
  // Changes replace the file a link points to, never the link.
  config.file_path = place->file;
  config.authorized_keys = startup.authorized_keys;
  config.key_binding = startup.key_binding;
  config.operator_names = *startup.operator_names;
  config.fs = &fs;
  config.clock = std::move(clock);
  config.sessions = startup.sessions;
  config.key_names = startup.key_names;
  config.acl = startup.acl;
  auto store = std::make_shared<AccountStore>(std::move(config), std::move(*state), std::move(retirements));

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
