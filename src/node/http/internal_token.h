// The per-start internal token: the credential of the pre-receive hook's
// callbacks (header X-Orvel-Internal, environment ORVEL_INTERNAL) and the
// secret line of the ssh handoff file.
//
// Made afresh at every start and never derived from stored data: the digest
// text of the BLAKE3 ContentHash of the public half of a fresh Ed25519 key
// pair, whose secret half is discarded at once. 67 characters:
//
//   1e-<64 lower-case hex digits>
//
// It lives only in memory and in the handoff file; a restart invalidates
// every token handed out before.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr size_t kInternalTokenLength = 67;

std::string make_internal_token();

// Whether `presented` is the token, compared in constant time: the time taken
// depends only on the lengths, and every token has the same public length.
// An empty token matches nothing.
bool internal_token_matches(std::string_view token, std::string_view presented);

}  // namespace orvel
