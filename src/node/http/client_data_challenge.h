// The challenge a passkey assertion's client data names.
//
// The browser puts the base64url text of the challenge's digest text into the
// client data's "challenge" member; pages may have encoded it with or without
// padding and in either base64 alphabet, so all four forms are read alike:
//   {"type":"webauthn.get","challenge":"MWUtZmYwMA"}   -> the ContentHash 1e-ff00
#pragma once

#include <optional>
#include <string_view>

#include "oplog/content_hash.h"

namespace orvel::http {

// The ContentHash named by the client data's "challenge" member, or nothing:
// the data must be a JSON object whose "challenge" is a string; '-' and '_' in
// it are read as '+' and '/', every '=' is dropped, and the base64 must decode
// to UTF-8 digest text (parse_digest_text).
std::optional<ContentHash> challenge_of_client_data(std::optional<std::string_view> client_data_json);

}  // namespace orvel::http
