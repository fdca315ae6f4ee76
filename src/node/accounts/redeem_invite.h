// Redemption: the holder of an invite credential "{invite id}:{secret}" turns
// the invite into an account, once (POST /api/accounts/redeem, or the join
// page's form). The caller has already checked the credential; redeem_invite
// gets only the invite id and the JSON body:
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
// The actor key goes into the trusted-keys file as the line "{channel} {key}".
// The node's own key is never bound, and neither is a key the file already
// lists under another name: one key speaks for one channel.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel {

ApiReply redeem_invite(AccountStore& store, std::string_view invite_id, const nlohmann::json& body);

// Appends "{channel} {key}" to the trusted-keys file by durable replacement
// (unless that exact line is there already). Refused when another line binds
// the channel, when the key is the node's own, or when the file lists the key
// under another name; a read or write failure is "{path}: {error}". Success
// without writing when the store binds no keys.
Status<std::string> bind_actor_key(const AccountStore& store, std::string_view channel, std::string_view key);

// Takes out of the trusted-keys file, by durable replacement, every line that
// binds `key` to `channel` (comments aside, the hex in either case): the
// binding of a revoked account, whose key then signs nothing the node admits,
// as for any key the file no longer lists. Other lines stay byte for byte. A
// read or write failure is "{path}: {error}". Success without writing when
// the store binds no keys or no such line stands.
Status<std::string> unbind_actor_key(const AccountStore& store, std::string_view channel, std::string_view key);

}  // namespace orvel
