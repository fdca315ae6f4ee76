// AccountStore: the node's one in-memory image of the accounts file, shared by
// every account handler, the credential lookups, the grants in force and the
// authorized_keys writer.
//
// The node reads the file once, at start-up (load_accounts_file), and never
// again; after every change the whole state is written back. A change is made
// as one transaction under "accounts write lock":
//
//   store.update([&](AccountsState& draft) {
//     if (draft.accounts.contains(name)) { reply = api_error(409, ...); return Edit::Discard; }
//     draft.accounts.emplace(name, account);
//     return Edit::Keep;
//   });
//
// The edit works on a copy. A kept copy is written (the accounts file, then
// the authorized_keys file) and only then installed, and the generation is
// raised; when a write fails the state in memory and both files stay as they
// were, and update returns the write's message. So no account exists only in
// memory, and no invite is consumed that its holder could not redeem again.
//
// Retirements (names never issued again, keys that sign nothing more) only
// grow, so they are not rewritten with every change: an edit that retires
// adds to its draft's `retired` / `revoked_actor_keys`, and update appends
// those to the retirements file (retirements.h) and syncs it before it
// writes the accounts file; that line is the change's commit. When the
// accounts file then cannot be written the line is cut off again; if even
// that fails, the line stands and the change is installed as start-up would
// find it, and update still returns the write's message.
//
// Lock order: "accounts read lock"/"accounts write lock" is taken alone, or
// after the ACL locks when the grants in force are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "node/access/accounts_file.h"
#include "node/access/grant_table.h"
#include "node/accounts/retirements.h"
#include "node/http/session_store.h"
#include "oplog/trusted_keys.h"

namespace orvel {

// What the authorized_keys writer needs (--ssh-authorized-keys).
struct AuthorizedKeysSettings {
  std::string keys_file;     // the authorized_keys file written
  std::string shim_path;     // orvel-ssh, named in each forced command
  std::string repo_root;     // the repository root
  std::string handoff_path;  // the ssh handoff file
};

// Redemption binds actor keys to accounts, in force beside the trusted-keys
// file's lines (--invite-binds-keys); the node never writes that file.
struct KeyBindingSettings {
  std::string trusted_keys_file;
  // The node's own Ed25519 public key, 64 lower-case hex digits; never bound
  // to an account. Empty when the node has none.
  std::string node_public_key_hex;
};

using NameSet = std::set<std::string, std::less<>>;
using UnixClock = std::function<uint64_t()>;

struct AccountStoreConfig {
  std::string file_path;  // the accounts file
  std::optional<AuthorizedKeysSettings> authorized_keys;
  std::optional<KeyBindingSettings> key_binding;
  NameSet operator_names;  // the auth file's users: never issued
  FileSystem* fs = nullptr;  // the real file system when null
  UnixClock clock;           // unix_now when empty
  // The node's browser sessions: a credential that is revoked or replaced
  // ends the sessions it opened. None where nobody signs in (tools, tests).
  std::shared_ptr<http::SessionStore> sessions;
  // The key names in force: the decider's registry, replaced whole whenever
  // the trusted-keys file changes. None without --keys-file.
  std::shared_ptr<const SharedKeyRegistry> key_names;
  // The ACL file in force: a name it grants to is the operator's, issued
  // only by an invite that names it. None in tools and tests without one.
  std::shared_ptr<const AclState> acl;
};

class AccountStore {
 public:
  enum class Edit { Keep, Discard };

  // `retirements` as loaded by start-up; without it the store starts with
  // an empty retirements file object on the path beside the accounts file.
  explicit AccountStore(AccountStoreConfig config, AccountsState state = {},
                        std::optional<RetirementsFile> retirements = std::nullopt);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const std::string& file_path() const { return config_.file_path; }
  const std::optional<AuthorizedKeysSettings>& authorized_keys() const { return config_.authorized_keys; }
  const std::optional<KeyBindingSettings>& key_binding() const { return config_.key_binding; }
  const NameSet& operator_names() const { return config_.operator_names; }
  FileSystem& file_system() const { return *config_.fs; }
  uint64_t now() const { return config_.clock(); }

  // 0 at load, one more after every change that was written. Read without a lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Runs `f` on the state under "accounts read lock" and gives its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const AccountsState&>(state_));
  }

  // The transaction described above. Ok when the edit was discarded or its
  // copy was written and installed; the write's message otherwise.
  Status<std::string> update(const std::function<Edit(AccountsState&)>& edit);

  // The retirements in force. The caller holds either side of the accounts
  // lock: inside read() or an update()'s edit. A name or key is retired when
  // these sets or the state's own (not yet moved) sets hold it.
  const Retirements& retirements_locked() const { return retirements_.sets(); }

  // Every account's grant strings, for the grants in force.
  std::vector<AccountGrant> grants() const;
  // Every account and its bound channel, for the grants in force.
  AccountChannels channels() const;

  // The registry of the trusted keys in force at this moment; null without
  // a keys file.
  std::shared_ptr<const KeyRegistry> trusted_key_names() const;
  // The ACL file's table in force; null without one. Taken before the
  // accounts lock, never under it (the lock order above).
  std::shared_ptr<const AclTable> acl_table() const;

  // Ends every browser session of `user`: its account was revoked or its
  // token replaced. Called after the change is written.
  void end_sessions(std::string_view user) const;
  // Ends the sessions of `user` that the passkey `credential_id` opened.
  void end_passkey_sessions(std::string_view user, std::string_view credential_id) const;

 private:
  AccountStoreConfig config_;
  mutable std::shared_mutex mu_;  // "accounts read lock" / "accounts write lock": guards state_ and retirements_
  AccountsState state_;
  RetirementsFile retirements_;
  std::atomic<uint64_t> generation_{0};
};

// Writes `state` as the store's accounts file, then its authorized_keys file.
// When the second write fails, the accounts file is put back to
// `previous_text` (what it held before) and the second write's message is
// returned. The caller holds "accounts write lock" (or, at start-up, the read
// side); nothing in memory changes here.
Status<std::string> persist_account_store(const AccountStore& store, const AccountsState& state,
                                          const std::string& previous_text);

// What start-up knows when it loads the accounts file.
struct AccountsStartup {
  std::string path;                                       // --accounts-file
  std::optional<NameSet> operator_names;                  // absent without --auth-file
  bool acl_loaded = false;                                // --acl-file was loaded
  std::optional<AuthorizedKeysSettings> authorized_keys;  // with --ssh-authorized-keys
  std::optional<KeyBindingSettings> key_binding;          // with --invite-binds-keys
  std::shared_ptr<http::SessionStore> sessions;           // the node's browser sessions
  std::shared_ptr<const SharedKeyRegistry> key_names;     // with --keys-file: the key names in force
  std::shared_ptr<const AclState> acl;                     // --acl-file
};

// The start-up gates, then the file: refuses without the auth file ("--accounts-file
// needs --auth-file: an issued token is checked where every other credential is")
// and then without an ACL ("--accounts-file needs --acl-file: without a table to
// grade them against, an issued grant would be a grant to every repository");
// finds the file (place_accounts_file: links followed, a link to nothing
// refused), reads it (read_accounts_file's messages) and refuses one that is
// missing or blank while the retirements file or the authorized_keys file
// shows accounts were issued ("{file}: missing, but {what}: this node has
// issued accounts. Restore …"), reads the retirements file beside it, moves the retirements an older accounts file holds into the
// latter, finishes a revocation cut after its retirement line was synced (the
// account is dropped and the accounts file rewritten without it), writes the
// authorized_keys file, and prints "accounts enabled ({} issued)" to `log`. The caller sets the
// ssh-keys flag, attaches the store to the passkey store and installs it.
Result<std::shared_ptr<AccountStore>, std::string> load_accounts_file(const AccountsStartup& startup,
                                                                      std::ostream& log,
                                                                      FileSystem& fs = real_file_system(),
                                                                      UnixClock clock = {});

// The operator lines start-up prints once the store is loaded: the
// self-service line and, with authorized keys, where the file goes.
void print_accounts_lines(const AccountsStartup& startup, std::ostream& log);
// The line printed with --invite-binds-keys, before the store is loaded.
void print_key_binding_line(const std::string& trusted_keys_file, std::ostream& log);

// The grants in force from the ACL file's table and the store's account
// grants (no store: the file's alone).
GrantsInForce grants_in_force(const AclTable& file, const AccountStore* store, uint64_t now);

}  // namespace orvel
