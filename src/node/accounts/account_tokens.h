// Tokens, secrets and their digests, shared by every account handler.
//
// A token is the digest text of the BLAKE3-256 hash of 32 bytes from the
// system's random source: "1e-" and 64 lower-case hex digits, 67 characters.
// Account tokens, invite and request ids (after "invite-" and "ask-") and
// their secrets are all tokens. The store keeps only secret_digest_text of a
// secret, which has the same 67-character form, and compares such texts with
// digest_texts_match, whose time depends on the lengths only.
//
//   new_token()                    -> "1e-5b0c…" (fresh every call)
//   secret_digest_text("1e-5b0c…") -> "1e-d41f…"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view kInvitePrefix = "invite-";
inline constexpr std::string_view kRequestPrefix = "ask-";

// Whether `id` has the form of an invite's id: "invite-…" for one an operator
// issued, "ask-…" for a granted access request, which keeps its request's id
// (and its asker's link). No username has either form.
inline bool is_invite_id(std::string_view id) {
  return id.starts_with(kInvitePrefix) || id.starts_with(kRequestPrefix);
}

std::string new_token();

// 64 lower-case hex digits of 32 bytes from the system's random source.
std::string new_token_salt();

// The token a redemption shows: the digest text of the BLAKE3-256 hash of a
// fixed context, the redemption's salt and the invite's secret. The store
// keeps the salt and the token's hash, never the token or the secret, so only
// the holder of the invite's secret can derive the token again: a retry of
// the redemption gets the very token the first answer carried.
std::string redemption_token(std::string_view invite_secret, std::string_view salt);

// The digest text of the BLAKE3-256 hash of the bytes as sent.
std::string secret_digest_text(std::string_view secret);

// Accumulates the XOR of the two lengths and of every byte pair over the
// shorter length into one value, with no early exit: true when it is zero.
bool digest_texts_match(std::string_view a, std::string_view b);

// Whole unix seconds of the system clock; 0 before 1970.
uint64_t unix_now();

}  // namespace orvel
