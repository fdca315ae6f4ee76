// Invites: the single-use credentials an operator issues to bring a person or
// an agent onto the node (POST /api/accounts/invite), and the join link that
// carries such a credential.
//
// An invite id is "invite-" and a token, its secret another token; the
// credential, shown once, is "{id}:{secret}", and the store keeps only the
// secret's digest. An invite names its seat (`user`) or leaves it open for
// the holder to name at redemption (then its grants are checked for the
// holder "open-seat", a name nobody can take). It lives 86400 seconds unless
// `expires_in_secs` (1 to 2592000) says otherwise.
//
//   issue_invite(store, "ops", {"user":"ada","grants":["acme/site  write"]})
//     -> 200 {"display_name":null,"expires_at":…,"format_version":1,"grants":["acme/site write"],
//             "invite":"invite-1e-…:1e-…","invite_id":"invite-1e-…","note":"single use; …","user":"ada"}
//   add_join_url(reply, "https://node.example", "invite")
//     -> the same object with "join_url":"https://node.example/join?i=invite-1e-…&k=1e-…"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel {

inline constexpr uint64_t kInviteDefaultLifeSecs = 86400;
inline constexpr uint64_t kMaxLifeSecs = 2592000;

using InviteMap = decltype(AccountsState::invites);

ApiReply issue_invite(AccountStore& store, std::string_view caller, const nlohmann::json& body);

// Removes every invite whose expires_at is not after `now`.
void prune_expired_invites(InviteMap& invites, uint64_t now);

// True when a stored invite (expired or not) names exactly this user.
bool has_outstanding_invite(const InviteMap& invites, std::string_view name);

// The listing's rows of the invites live at `now`, in id order; no secret digest.
nlohmann::json invite_rows(const InviteMap& invites, uint64_t now);

// Adds "join_url" "{base}/join?i={id}&k={secret}" to a 200 reply whose `field`
// holds a credential "{id}:{secret}"; any other reply passes unchanged.
ApiReply add_join_url(ApiReply reply, const std::optional<std::string>& base_url, std::string_view field);

// Shared by the grant-issuing handlers: `expires_in_secs` when present must be
// a JSON integer from 1 to 2592000; `fallback` when absent. Nothing when it is
// out of range (the caller answers "`expires_in_secs` must be between 1 and 2592000").
std::optional<uint64_t> lifetime_secs(const nlohmann::json& body, uint64_t fallback);

// Unsigned addition that stops at the largest value.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace orvel
