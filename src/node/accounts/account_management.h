// Operators see who may reach the node and take access away; account holders
// manage their own passkeys.
//
//   list_accounts(store)                      GET /api/accounts (an @node grant)
//   revoke_account(store, {"user":"ada"})     POST /api/accounts/revoke (@node write)
//   enrol_passkey(store, "ada", {...})        POST /api/accounts/passkey (the caller's own account)
//   remove_passkey(store, "ada", {...})       POST /api/accounts/passkey/remove
//
// The listing never shows a token digest, a secret digest or an actor key.
// A revoked name is retired for good: the op log keeps attributing its
// history to whoever held it, so it is never issued again.
//
// Access ends with the credential: revoking an account ends every browser
// session it has open, and removing a passkey ends the sessions that passkey
// opened (once the change is written).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel {

inline constexpr size_t kMaxPasskeysPerAccount = 8;

// {"accounts":[…],"format_version":1,"invites":[…],"requests":[…],"retired":[…]};
// invites and requests that have expired are left out (not removed).
nlohmann::json list_accounts(const AccountStore& store);

ApiReply revoke_account(AccountStore& store, const nlohmann::json& body);
ApiReply enrol_passkey(AccountStore& store, std::string_view caller, const nlohmann::json& body);
ApiReply remove_passkey(AccountStore& store, std::string_view caller, const nlohmann::json& body);

}  // namespace orvel
