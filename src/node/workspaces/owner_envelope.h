// The signed envelope that carries an owner's authorization inside a
// workspace request: the same members as a submission to /api/submit.
//
//   {"channel":"ops/alice","payload_hex":"7b…","key_id":"1e-…","signature_hex":"…",
//    "scheme":2,"authenticator_data_hex":"…","client_data_json_hex":"…"}   (last three: passkeys only)
//
// `workspace` is the older name of `channel` (both given: they must agree).
// A member of the wrong JSON type counts as absent; `scheme` other than a
// non-negative integer selects the Ed25519 form. Nothing here checks the
// signature: the decider does, when the op carrying it is sequenced.
//
// Refusals, the first failing step deciding:
//   "channel and legacy workspace fields disagree"
//   "need channel (or legacy workspace)"
//   "need payload_hex, key_id, signature_hex"
//   "bad hex"
//   "unknown signature scheme {n}"
//   "a webauthn signature needs authenticator_data_hex and client_data_json_hex"
//   "bad hex in the webauthn fields"
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "oplog/op_entry.h"

namespace orvel {

struct OwnerEnvelope {
  std::string channel;
  std::string payload;  // the signed bytes, exactly as sent
  Witness witness;
};

Result<OwnerEnvelope, std::string> decode_owner_envelope(const nlohmann::json& body);

}  // namespace orvel
