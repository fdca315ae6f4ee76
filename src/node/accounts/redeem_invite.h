// Redemption: the holder of an invite credential "{invite id}:{secret}" turns
// the invite into an account, once (POST /api/accounts/redeem, or the join
// page's form). The caller has already checked the credential; redeem_invite
// gets the invite id, its secret (checked again: the token is derived from
// it) and the JSON body:
//
//   {"user":"ada",                                  only for an open-seat invite
//    "ssh_key":"ssh-ed25519 AAAAC3Nz... laptop",    stored without the comment
//    "passkey":{"credential_id":…,"public_key":…},  then no token is made
//    "actor_key":"<64 hex>", "channel":"ada/ci"}    bound in the trusted-keys file
//
//   -> 200 {"actor_key_bound":true,"channel":"ada/ci","format_version":1,
//           "grants":["acme/site write"],"note":"a token, when there is one, is shown once; …",
//           "token":"1e-…","user":"ada"}
//
// The body is checked first, without a lock; everything after runs under
// "accounts write lock", so an invite is redeemed at most once and two
// redemptions cannot take one name. When writing the store fails, nothing of
// the redemption stays in memory: the invite can be redeemed again.
//
// A redemption whose answer was lost (the node killed after its write, the
// connection dropped) is finished by its retry: the account keeps the
// invite's id and secret hash and a random salt, and its token is derived
// from the salt and the invite's secret (redemption_token), so only the
// invite's holder can derive it again and the store never holds it. While
// the account stands unchanged (its token, keys and passkeys as the
// redemption made them) and the invite's own life lasts (its expires_at,
// kept with the redemption), the same invite with the same body answers 200
// with the same token and changes nothing; with another name or other keys
// it answers 409, and once the account is revoked or the invite's life is
// over the invite credential no longer authenticates at all.
//
// The actor key is bound in the account itself, written with it in the one
// write of the accounts file: the node never edits the operator's
// trusted-keys file. The keys in force are the file's lines and the keys of
// the accounts that stand (keys_in_force), so a redemption that fails or is
// cut binds nothing, and the invite can be redeemed again. The node's own key
// is never bound, and neither is a key the keys in force already list under
// another name: one key speaks for one channel.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel {

ApiReply redeem_invite(AccountStore& store, std::string_view invite_id, std::string_view invite_secret,
                       const nlohmann::json& body);

// The reply, and whether it answered a retry: the invite was redeemed
// already and this request got that redemption's answer again. A retry
// opens nothing of its own: the join page signs no browser in with it.
struct RedemptionOutcome {
  RedemptionOutcome(ApiReply r, bool retried = false) : reply(std::move(r)), retry(retried) {}
  ApiReply reply;
  bool retry = false;
};
RedemptionOutcome redeem_invite_outcome(AccountStore& store, std::string_view invite_id,
                                        std::string_view invite_secret, const nlohmann::json& body);

// Whether redemption may bind `key` to `channel`: refused when the key is
// the node's own, when another account already binds the channel or the key,
// or when the keys in force name the channel with another key or list the key
// under another name. Success when the store binds no keys.
Status<std::string> check_actor_key_bindable(const AccountStore& store, const AccountsState& state,
                                             std::string_view channel, std::string_view key);

}  // namespace orvel
