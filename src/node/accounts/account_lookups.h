// Read-only questions to the account store: whose credential is this, which
// account holds a passkey, what a pending request or a live invite says.
// Each takes "accounts read lock" for its look-up only and copies out what it
// returns; decoding happens after the lock is released.
//
// Secrets are compared as digest texts (secret_digest_text of what was
// presented against the stored hash) with digest_texts_match. An invite or a
// request is live while now < expires_at; an expired one is treated exactly as
// a missing one, and is not removed here.
//
//   authenticate_account_token(store, "ada", token)        -> {Account, "ada"}
//   authenticate_account_token(store, "invite-1e-…", secret) -> {Invite, "invite-1e-…"}
//   authenticate_account_token(store, "ada", "wrong")      -> {Refused}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "node/accounts/account_store.h"
#include "node/http/credentials.h"

namespace orvel {

// The outcome of presenting a name and a secret.
struct AccountAuthentication {
  enum class Kind {
    Account,  // the secret is the account's token; `name` is its user
    Invite,   // the name is a live invite whose secret matches; `name` is the invite id
    Refused,
  };
  Kind kind = Kind::Refused;
  std::string name;
  bool operator==(const AccountAuthentication&) const = default;
};

// An account's token gives the account (a name that is an account never
// consults invites; an account without a token is refused whatever the
// secret); otherwise a live invite whose secret matches gives the invite (a
// granted access request is one, under its "ask-…" id), and
// so does a redeemed one, within the invite's own life, whose account stands
// with the token its redemption derived from that secret (its holder may only
// retry the redemption). An unknown name costs a look-up in each map and in
// the index of redemptions, never a walk of the accounts.
AccountAuthentication authenticate_account_token(const AccountStore& store, std::string_view name,
                                                 std::string_view secret);

// The account a redemption of `invite_id` made, with its name, while it
// stands; null otherwise. One look-up in the state's index of redemptions.
// Called under the accounts lock its caller holds.
const std::pair<const std::string, Account>* account_redeemed_from(const AccountsState& state,
                                                                   std::string_view invite_id);

struct PasskeyAccount {
  std::string user;
  std::string public_key;  // decoded SubjectPublicKeyInfo bytes
};

// The first passkey with this credential id, accounts in name order and each
// account's passkeys in stored order; nothing when none, or when its public
// key does not decode (no other passkey is tried).
std::optional<PasskeyAccount> find_passkey_account(const AccountStore& store, std::string_view credential_id);

// The decoded public key of the account's passkey with this credential id.
std::optional<std::string> passkey_public_key(const AccountStore& store, std::string_view user,
                                              std::string_view credential_id);

bool is_issued_account(const AccountStore& store, std::string_view name);

// {"created_at","credential_id","label","public_key"} per passkey, in order.
nlohmann::json passkey_rows(const std::vector<Passkey>& passkeys);
// The account's rows; an empty array when the name is no account.
nlohmann::json account_passkey_rows(const AccountStore& store, std::string_view name);

struct PendingRequest {
  std::string request_id;
  std::string display_name;
  std::string about;
  uint64_t asked_at = 0;
  uint64_t expires_at = 0;
};

// A live request whose secret matches.
std::optional<PendingRequest> find_pending_request(const AccountStore& store, std::string_view request_id,
                                                   std::string_view secret);

struct LiveInvite {
  std::vector<std::string> grants;
  std::string issued_by;
  std::optional<std::string> user;
  std::optional<std::string> display_name;
  uint64_t expires_at = 0;
};

// A live invite; no secret is checked (callers authenticate it first).
std::optional<LiveInvite> find_live_invite(const AccountStore& store, std::string_view invite_id);

// The front door's view of the store: Basic credentials, the sign-in form and
// the first-sign-in passkey test read the store through it.
class AccountStoreLookup final : public http::AccountLookup {
 public:
  explicit AccountStoreLookup(std::shared_ptr<const AccountStore> store) : store_(std::move(store)) {}
  http::AccountTokenCheck authenticate_account_token(std::string_view user, std::string_view secret) const override;
  bool is_issued_account(std::string_view name) const override;
  std::optional<size_t> account_passkey_count(std::string_view name) const override;

 private:
  std::shared_ptr<const AccountStore> store_;
};

}  // namespace orvel
