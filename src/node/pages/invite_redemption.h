// POST /join: the invite page's claim form, sent plainly (a password account)
// or after the client script's claim ceremony filled in a new passkey. The
// form becomes the account API's redemption request:
//
//   i=invite-1e-…&k=1e-…&user=ada&ssh_key=&credential_id=q83v&public_key=MFkw…&label=this+browser
//     -> redeem_invite(store, "invite-1e-…",
//          {"passkey":{"credential_id":"q83v","label":"this browser","public_key":"MFkw…"},"user":"ada"})
//
// and the answer is a page: "You're in" (200; a passkey redemption also signs
// the browser in, but never its retry), the failure page with the store's own sentence (400; the
// invite stays usable), or the invalid-invite page (403) for a missing or
// foreign credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "node/accounts/account_store.h"
#include "node/pages/task_page.h"

namespace orvel {

// The file a coding agent reads its instructions from in a checkout; the
// "Teach your agent" step appends the node's description to it.
inline constexpr std::string_view kAgentInstructionFile = "AGENTS.md";

// `base_url` is the node's base address from a plain Host, or none. Without
// `passkeys` (the node's --passkeys) the passkey fields are ignored, so a
// hand-made form cannot create an account whose only credential this node
// would never accept at sign-in: it gets a token like any password route.
JoinPageResult handle_join_post(AccountStore* store, std::string_view body, const std::optional<std::string>& base_url,
                                std::optional<std::string_view> theme, bool passkeys = true);

// The redemption request built from the claim form's fields.
nlohmann::json redemption_request(std::string_view body);

// The "You're in" page of a 200 answer (`user`, `token` or null, `grants`).
// A passkey account's page signs the browser in only when `signs_in` (the
// redemption that made the account; never its retry, which says to sign in
// with the passkey instead).
JoinPageResult render_youre_in(const nlohmann::json& answer, const std::optional<std::string>& base_url,
                               std::optional<std::string_view> theme, bool signs_in = true);

}  // namespace orvel
