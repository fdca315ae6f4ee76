/*
 * Answers questions about accounts by forwarding to the store and its free look-ups, or by reading
 * the state under the accounts read lock and returning copies. Bound actor keys are stored as hex
 * and decoded here on the way out. Live keys leave as a list, while revocations leave as a shared
 * look-up that asks the store again at each question. Two free functions report key lines that
 * clash with account names and put the accounts into the platform's passkey slot.
 */
#include "node/accounts/account_service.h"

#include <mutex>
#include <utility>

#include "node/accounts/access_requests.h"
#include "node/accounts/account_lookups.h"
#include "node/accounts/account_store.h"
#include "common/hex.h"
#include "oplog/signatures.h"

namespace orvel {

namespace {

// The store's revoked bindings, asked under "accounts read lock" one look-up
// at a time: what a key line costs does not grow with the revocations kept.
class StoreRevokedKeys final : public RevokedKeyLookup {
 public:
  explicit StoreRevokedKeys(std::shared_ptr<const AccountStore> store) : store_(std::move(store)) {}
  // Takes raw key bytes and turns them to hex before locking. The read lock is taken in here, so
  // bound_keys, which runs under that lock, only hands this object out and does not call it.
  bool revoked(std::string_view channel, std::string_view public_key) const override {
    // Stored as redemption stored the key: 64 lower-case hex digits.
    const std::string hex = hex_lower(public_key);
    return store_->read([&](const AccountsState& s) {
      // Revoked bindings not yet moved to the retirements file (none once loaded) count too.
      return store_->retirements_locked().key_revoked(channel, hex) ||
             s.revoked_actor_keys.contains({std::string(channel), hex});
    });
  }

 private:
  // Shared ownership keeps the store alive for as long as a handed-out BoundKeys still refers to
  // this look-up.
  std::shared_ptr<const AccountStore> store_;
};

}  // namespace

// The look-up is built from the member `store_`, as the parameter has been moved from by then.
// This needs `store_` to stay declared before `revoked_lookup_`, since members are initialised in
// declaration order.
AccountStoreService::AccountStoreService(std::shared_ptr<AccountStore> store)
    : store_(std::move(store)), revoked_lookup_(std::make_shared<const StoreRevokedKeys>(store_)) {}

http::AccountTokenCheck AccountStoreService::authenticate_account_token(std::string_view user,
                                                                        std::string_view secret) const {
  // The `orvel::` matters: without it the name would resolve to this member function, which hides
  // the free one.
  AccountAuthentication found = orvel::authenticate_account_token(*store_, user, secret);
  switch (found.kind) {
    case AccountAuthentication::Kind::Account:
      return {http::AccountTokenCheck::Kind::Account, std::move(found.name)};
    case AccountAuthentication::Kind::Invite:
      return {http::AccountTokenCheck::Kind::Invite, std::move(found.name)};
    case AccountAuthentication::Kind::Refused:
      break;
  }
  return {};
}

bool AccountStoreService::is_issued_account(std::string_view name) const {
  return orvel::is_issued_account(*store_, name);
}

// Nothing means no such account; 0 means an account without passkeys.
std::optional<size_t> AccountStoreService::account_passkey_count(std::string_view name) const {
  return store_->read([&](const AccountsState& s) -> std::optional<size_t> {
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return std::nullopt;
    return it->second.passkeys.size();
  });
}

std::optional<std::string> AccountStoreService::passkey_public_key(std::string_view channel,
                                                                   std::string_view credential_id) const {
  // A passkey signs on the channel that is its account's name.
  return orvel::passkey_public_key(*store_, channel, credential_id);
}

uint64_t AccountStoreService::generation() const { return store_->generation(); }

std::vector<AccountGrant> AccountStoreService::account_grants() const { return store_->grants(); }

AccountChannels AccountStoreService::account_channels() const { return store_->channels(); }

// Nothing means no such account. An account without a usable key still gives a signer, with its
// bound fields left as they start, so callers can tell the two apart.
std::optional<AccountSigner> AccountStoreService::account_signer(std::string_view name) const {
  return store_->read([&](const AccountsState& s) -> std::optional<AccountSigner> {
    auto it = s.accounts.find(name);
    if (it == s.accounts.end()) return std::nullopt;
    AccountSigner signer;
    if (const std::optional<ActorKeyBinding>& bound = it->second.actor_key) {
      // Stored as 64 lower-case hex digits by redemption; a key that does not
      // decode binds nothing.
      if (std::optional<std::string> key = hex_decode(bound->key); key && key->size() == 32) {
        // Channel and key id are set together or not at all. The id is made from the 32 decoded
        // bytes, not from the stored hex, just as bound_keys makes it.
        signer.bound_channel = bound->channel;
        signer.bound_key_id = digest_text(ed25519_key_hash(*key));
      }
    }
    return signer;
  });
}

uint64_t AccountStoreService::bound_keys_generation() const { return store_->generation(); }

BoundKeys AccountStoreService::bound_keys() const {
  return store_->read([&](const AccountsState& s) {
    BoundKeys bound;
    for (const auto& [user, account] : s.accounts) {
      if (!account.actor_key) continue;
      // Stored as 64 lower-case hex digits; a key that does not decode binds nothing.
      std::optional<std::string> key = hex_decode(account.actor_key->key);
      if (!key || key->size() != 32) continue;
      // Computed first because the next line moves the key bytes away.
      std::string key_id = digest_text(ed25519_key_hash(*key));
      bound.live.push_back(TrustedKey{std::move(key_id), account.actor_key->channel, std::move(*key)});
    }
    bound.revoked.lookup = revoked_lookup_;
    bound.revoked.lookup_count = store_->retirements_locked().revoked_key_count() + s.revoked_actor_keys.size();
    return bound;
  });
}

std::optional<AccountService::PasskeyHolder> AccountStoreService::find_passkey_account(
    std::string_view credential_id) const {
  std::optional<PasskeyAccount> found = orvel::find_passkey_account(*store_, credential_id);
  if (!found) return std::nullopt;
  return PasskeyHolder{std::move(found->user), std::move(found->public_key)};
}

AccountService::JsonAnswer AccountStoreService::create_access_request(const nlohmann::json& body) {
  ApiReply reply = orvel::create_access_request(*store_, body);
  // The `false` turns exceptions off: text that does not parse gives a discarded value, which the
  // next test catches.
  nlohmann::json body_value = nlohmann::json::parse(reply.body, nullptr, false);
  // Every handler answers compact JSON; a text that is not would be a bug here.
  if (body_value.is_discarded()) return JsonAnswer{500, nlohmann::json{{"error", "internal error"}}};
  return JsonAnswer{reply.status, std::move(body_value)};
}

// Asks for the account once per operator name, then tests each key line under it. With an account
// `crew`, `crew/bot` gets a line unless owns_key accepts its key id; where no account is called
// `crew`, nothing is reported.
std::vector<std::string> kept_apart_lines(const KeyRegistry& keys, const AccountSigners& accounts) {
  std::vector<std::string> lines;
  for (const auto& [operator_, names] : keys.names_of_operator) {
    std::optional<AccountSigner> account = accounts.account_signer(operator_);
    if (!account) continue;
    for (const auto& [name, key_id] : names) {
      if (account->owns_key(name, key_id)) continue;
      lines.push_back("keys: the operator of `" + name + "` is `" + operator_ +
                      "`, also an account's name; they are kept apart: the account sees no review through that "
                      "key, and its verdicts are refused while the key stands rather than counted with the key's. "
                      "Give the key line a name of its own to lift this");
    }
  }
  return lines;
}

void attach_accounts_to_passkey_store(PasskeyStoreSlot& slot, std::shared_ptr<const PasskeyKeySource> accounts) {
  // Declared outside the locked block so that the old reference is released after the mutex: if it
  // was the last one, the destructor runs without the lock held.
  std::shared_ptr<const PasskeyKeySource> previous;
  {
    std::lock_guard<std::mutex> hold(slot.mutex);
    previous = std::exchange(slot.store, std::move(accounts));
  }
}

}  // namespace orvel
