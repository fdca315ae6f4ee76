// AccountService: what the front door, the run loop and the decider ask of the
// accounts store (--accounts-file). AccountStoreService answers it over the
// node's AccountStore; a node without --accounts-file holds none, and every
// route that needs one answers as account self-service being off.
//
// The same object is the passkey key source of the platform: once start-up
// attaches it (with --passkeys), an op signed by a passkey enrolled on an
// account finds its public key here. It also tells the decider which accounts
// exist and which key each bound (AccountSigners), with or without passkeys,
// and gives the platform the account grants (AccountGrantSource) for the
// decisions it takes outside a request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/access/grant_table.h"
#include "node/http/credentials.h"
#include "node/platform/account_signers.h"
#include "node/platform/grant_source.h"
#include "node/platform/passkey_store.h"
#include "oplog/trusted_keys.h"

namespace orvel {

class AccountStore;

class AccountService : public http::AccountLookup,
                       public PasskeyKeySource,
                       public AccountSigners,
                       public AccountGrantSource {
 public:
  // Grows by one at every persist of the store; read without a lock.
  virtual uint64_t generation() const = 0;
  // Every account's stored grant texts, accounts in name order, each
  // account's grants in stored order (under the store's read lock).
  virtual std::vector<AccountGrant> account_grants() const = 0;
  // Every account with the channel its actor key was bound to, if any (under
  // the store's read lock): who the grants in force count as an account.
  virtual AccountChannels account_channels() const = 0;

  struct PasskeyHolder {
    std::string user;
    std::string public_key;  // P-256 SubjectPublicKeyInfo bytes
  };
  // The account holding a passkey with this credential id, or nothing.
  virtual std::optional<PasskeyHolder> find_passkey_account(std::string_view credential_id) const = 0;

  struct JsonAnswer {
    uint16_t status = 200;
    nlohmann::json body;
  };
  // A paid access request: the created request's credential under `request`,
  // or a refusal with `error`.
  virtual JsonAnswer create_access_request(const nlohmann::json& body) = 0;

  // The store itself, for the /api/accounts handlers and the token endpoint;
  // none when the service is not backed by one.
  virtual std::shared_ptr<AccountStore> store() const = 0;
};

// The service over the node's store.
class AccountStoreService final : public AccountService {
 public:
  explicit AccountStoreService(std::shared_ptr<AccountStore> store);

  http::AccountTokenCheck authenticate_account_token(std::string_view user, std::string_view secret) const override;
  bool is_issued_account(std::string_view name) const override;
  std::optional<size_t> account_passkey_count(std::string_view name) const override;
  std::optional<std::string> passkey_public_key(std::string_view channel,
                                                std::string_view credential_id) const override;
  uint64_t generation() const override;
  std::vector<AccountGrant> account_grants() const override;
  AccountChannels account_channels() const override;
  std::optional<AccountSigner> account_signer(std::string_view name) const override;
  uint64_t bound_keys_generation() const override;
  BoundKeys bound_keys() const override;
  std::optional<PasskeyHolder> find_passkey_account(std::string_view credential_id) const override;
  JsonAnswer create_access_request(const nlohmann::json& body) override;
  std::shared_ptr<AccountStore> store() const override { return store_; }

 private:
  std::shared_ptr<AccountStore> store_;
  // The one look-up every bound_keys hands out, so that its identity stays the same.
  const std::shared_ptr<const RevokedKeyLookup> revoked_lookup_;
};

// One line for every key line whose name's operator part (`crew` of
// `crew/bot`) is an account's name while the key is not that account's own,
// for the operator to read when the trusted-keys file is read:
//   "keys: the operator of `crew/bot` is `crew`, also an account's name; they are kept apart: ..."
std::vector<std::string> kept_apart_lines(const KeyRegistry& keys, const AccountSigners& accounts);

// Hands the accounts to the platform's passkey store: under "passkey store
// lock" the slot's reference is replaced with this one, the old released.
void attach_accounts_to_passkey_store(PasskeyStoreSlot& slot, std::shared_ptr<const PasskeyKeySource> accounts);

}  // namespace orvel
