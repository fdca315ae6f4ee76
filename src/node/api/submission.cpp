/*
 * Turns a client's envelope into a Submission in two stages: the JSON members are picked out as
 * views, then checked, hex-decoded and copied into owned strings. Other readers of the envelope
 * can enter at the second stage and get the same refusals. For a passkey signature the enrolled
 * public key is filled in by a separate step, which has to run before the witness is handed to the
 * sequencer.
 */
#include "node/api/submission.h"

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/platform_state.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

std::optional<std::string_view> string_field(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // The view points into the JSON value, which must stay alive and unchanged until decode_envelope
  // has copied what it needs.
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::string> review_to_assign_of(const std::string& payload) {
  if (!payload_may_be_kind(payload, "RequestReview")) return std::nullopt;  // the common case: no decode
  Result<ViewOp, ViewError> op = decode_view_op(payload);
  // A payload that does not decode is no error at this point; it just asks for no reviewer
  // assignment.
  if (!op) return std::nullopt;
  const auto* review = std::get_if<op::RequestReview>(&op->kind);
  if (!review || !review->reviewers.empty()) return std::nullopt;
  return review->id;
}

}  // namespace

Result<Submission, std::string> decode_submission(const nlohmann::json& envelope) {
  EnvelopeFields fields;
  fields.channel = string_field(envelope, "channel");
  fields.workspace = string_field(envelope, "workspace");
  fields.payload_hex = string_field(envelope, "payload_hex");
  fields.key_id = string_field(envelope, "key_id");
  fields.signature_hex = string_field(envelope, "signature_hex");
  if (envelope.is_object()) {
    auto scheme = envelope.find("scheme");
    // A non-negative integer (a value built in C++ may hold it signed).
    if (scheme != envelope.end() && scheme->is_number_integer() &&
        (scheme->is_number_unsigned() || scheme->get<int64_t>() >= 0)) {
      // The two passkey members are read only beside a usable scheme; without one they are
      // ignored, even if malformed.
      fields.scheme = scheme->get<uint64_t>();
      fields.authenticator_data_hex = string_field(envelope, "authenticator_data_hex");
      fields.client_data_json_hex = string_field(envelope, "client_data_json_hex");
    }
  }
  return decode_envelope(fields);
}

Result<Submission, std::string> decode_envelope(const EnvelopeFields& fields) {
  std::optional<std::string_view> channel = fields.channel;
  // When both names are given and agree, either serves; the disagreement is tested first, so it is
  // reported ahead of other missing fields.
  if (channel && fields.workspace && *channel != *fields.workspace) {
    return Err(std::string("channel and legacy workspace fields disagree"));
  }
  if (!channel && !fields.workspace) return Err(std::string("need channel (or legacy workspace)"));
  if (!channel) channel = fields.workspace;

  if (!fields.payload_hex || !fields.key_id || !fields.signature_hex) {
    return Err(std::string("need payload_hex, key_id, signature_hex"));
  }
  std::optional<std::string> payload = hex_decode(*fields.payload_hex);
  std::optional<std::string> signature = hex_decode(*fields.signature_hex);
  if (!payload || !signature) return Err(std::string("bad hex"));

  Submission submission;
  // This has to read the payload before it is moved into the submission below.
  submission.review_to_assign = review_to_assign_of(*payload);

  Witness witness;
  witness.key_id = std::string(*fields.key_id);
  witness.signature = std::move(*signature);
  if (fields.scheme) {
    const uint64_t number = *fields.scheme;
    // The test is on the full 64-bit number, before the 16-bit field is set: 65538 would otherwise
    // shrink to 2 and pass. An explicit 1 is refused as well.
    if (number != 2) return Err("unknown signature scheme " + std::to_string(number));
    if (!fields.authenticator_data_hex || !fields.client_data_json_hex) {
      return Err(std::string("a webauthn signature needs authenticator_data_hex and client_data_json_hex"));
    }
    std::optional<std::string> auth = hex_decode(*fields.authenticator_data_hex);
    std::optional<std::string> client = hex_decode(*fields.client_data_json_hex);
    if (!auth || !client) return Err(std::string("bad hex in the webauthn fields"));
    witness.scheme = 2;
    witness.authenticator_data = std::move(*auth);
    witness.client_data_json = std::move(*client);
  }
  submission.channel = std::string(*channel);
  submission.payload = std::move(*payload);
  submission.author_sig = std::move(witness);
  return submission;
}

void attach_passkey_key(const PlatformState& platform, Submission& submission) {
  // An absent scheme compares unequal to 2, so Ed25519 submissions leave here untouched.
  if (!submission.author_sig || submission.author_sig->scheme != std::optional<uint16_t>(2)) return;
  // The shared pointer keeps this store alive for the lookup, whatever the cell holds afterwards.
  std::shared_ptr<const PasskeyKeySource> store = platform.cells.passkey_store->load();
  if (!store) return;
  std::optional<std::string> key = store->passkey_public_key(submission.channel, submission.author_sig->key_id);
  // When no key is found the submission still goes on, with credential_key as it was.
  if (key) submission.author_sig->credential_key = std::move(*key);
}

// A full copy lets handle_submit give the sequencer its own witness and still read the key id when
// it records the newcomer attempt.
Witness clone_witness(const Witness& witness) { return witness; }

}  // namespace orvel
