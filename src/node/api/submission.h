// The submission envelope: one signed op as a client hands it over.
//
//   {"channel":"ops/agent","payload_hex":"7b22...","key_id":"1e-...","signature_hex":"9a0f..."}
//   {"channel":"alice","payload_hex":"...","key_id":"<credential id>","signature_hex":"...",
//    "scheme":2,"authenticator_data_hex":"...","client_data_json_hex":"..."}      a passkey
//
// `workspace` is the older name of `channel` (both given: they must agree). A
// field of the wrong JSON type counts as absent; `scheme` anything but a
// non-negative integer selects Ed25519. Nothing here checks a signature or
// refuses a payload that is not an op: the decider does both when the op is
// sequenced. The only failures are the envelope's own shape, one of:
//
//   "channel and legacy workspace fields disagree"
//   "need channel (or legacy workspace)"
//   "need payload_hex, key_id, signature_hex"
//   "bad hex"
//   "unknown signature scheme {n}"
//   "a webauthn signature needs authenticator_data_hex and client_data_json_hex"
//   "bad hex in the webauthn fields"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "oplog/op_entry.h"

namespace orvel {

struct PlatformState;

struct Submission {
  std::string channel;
  std::string payload;                // the decoded payload_hex, exactly as signed
  std::optional<Witness> author_sig;  // always filled by decode_submission
  // The review id when the payload is a RequestReview naming no reviewers.
  std::optional<std::string> review_to_assign;
};

Result<Submission, std::string> decode_submission(const nlohmann::json& envelope);

// The envelope's members as the decoder reads them, however they were read:
// a text member is absent when it is missing or not a text, and `scheme` is
// absent unless it is a non-negative integer.
struct EnvelopeFields {
  std::optional<std::string_view> channel;
  std::optional<std::string_view> workspace;
  std::optional<std::string_view> payload_hex;
  std::optional<std::string_view> key_id;
  std::optional<std::string_view> signature_hex;
  std::optional<uint64_t> scheme;
  std::optional<std::string_view> authenticator_data_hex;
  std::optional<std::string_view> client_data_json_hex;
};

// decode_submission once the members are read: the same submission, or the
// same refusal in the same order.
Result<Submission, std::string> decode_envelope(const EnvelopeFields& fields);

// Fills the witness's credential key of a passkey-signed submission from the
// passkey store (the key enrolled on the account the channel names under the
// witness's key id); nothing otherwise, and nothing when no key is found.
void attach_passkey_key(const PlatformState& platform, Submission& submission);

Witness clone_witness(const Witness& witness);

}  // namespace orvel
