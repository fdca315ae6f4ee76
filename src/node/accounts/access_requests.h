// Access requests: how a stranger asks for an account without an invite.
//
// POST /api/access (after the front door has taken a proof-of-work stamp)
// stores a request with a display name and an optional line about the asker
// and answers a credential "{ask-id}:{secret}" shown once. An operator grants
// it (POST /api/accounts/request/grant), which turns it into an open-seat
// invite under the same id and with the same secret, so the link the asker
// holds becomes an invite credential; or declines it. A request lives 30 days;
// at most 64 wait at once.
//
//   create_access_request(store, {"display_name":" Cy ","about":"I fix docs"})
//     -> 200 {"expires_at":…,"format_version":1,"note":"keep the link; …",
//             "request":"ask-1e-…:1e-…","request_id":"ask-1e-…"}
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/accounts/account_store.h"
#include "node/platform/api_reply.h"

namespace orvel {

inline constexpr uint64_t kRequestLifeSecs = 2592000;
inline constexpr size_t kMaxPendingRequests = 64;
inline constexpr size_t kMaxAboutChars = 280;
inline constexpr uint64_t kGrantedInviteDefaultLifeSecs = 604800;

using RequestMap = decltype(AccountsState::requests);

ApiReply create_access_request(AccountStore& store, const nlohmann::json& body);
ApiReply grant_access_request(AccountStore& store, std::string_view caller, const nlohmann::json& body);
ApiReply decline_access_request(AccountStore& store, const nlohmann::json& body);

// Removes every request whose expires_at is not after `now`.
void prune_expired_requests(RequestMap& requests, uint64_t now);

// The listing's rows of the requests live at `now`, in id order; no secret digest.
nlohmann::json request_rows(const RequestMap& requests, uint64_t now);

}  // namespace orvel
