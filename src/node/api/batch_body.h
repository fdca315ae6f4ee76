// The submit-batch body read straight from its bytes, in the one form
// clients send it:
//
//   {"ops":[{"channel":"ops/agent","payload_hex":"7b22...","key_id":"1e-...","signature_hex":"9a0f..."},...]}
//
// The reader makes no JSON value: each element's members are views into the
// body, handed to decode_envelope as they are. It takes only what reads the
// same way under any JSON reader, so that whatever it takes is answered
// exactly as the general reader's value would be:
//   - the one top-level member `ops`, an array of objects;
//   - in each object, members among `channel`, `workspace`, `payload_hex`,
//     `key_id` and `signature_hex`, each at most once, each a text;
//   - texts of printable ASCII (0x20-0x7E) without '"' or '\' escapes;
//   - JSON white space (space, tab, line feed, carriage return) between tokens.
// Anything else gives nothing, and the caller reads the body the general way
// (its refusals, a passkey's `scheme`, other members, escapes, non-ASCII
// texts, duplicate members). So does a batch of more than `limit` elements:
// that refusal belongs to the general path, which reads no element of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "node/api/submission.h"

namespace orvel {

// Each element's members, their views into `body`, in array order; nothing
// when the body is not in the plain form above or has more than `limit`
// elements.
std::optional<std::vector<EnvelopeFields>> read_plain_batch(std::string_view body, size_t limit);

}  // namespace orvel
