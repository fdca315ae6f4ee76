#include "node/api/submission.h"

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/platform_state.h"
#include "view/op_decode.h"

namespace orvel {
namespace {

const std::string* string_field(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> review_to_assign_of(const std::string& payload) {
  Result<ViewOp, ViewError> op = decode_view_op(payload);
  if (!op) return std::nullopt;
  const auto* review = std::get_if<op::RequestReview>(&op->kind);
  if (!review || !review->reviewers.empty()) return std::nullopt;
  return review->id;
}

}  // namespace

Result<Submission, std::string> decode_submission(const nlohmann::json& envelope) {
  const std::string* channel = string_field(envelope, "channel");
  const std::string* workspace = string_field(envelope, "workspace");
  if (channel && workspace && *channel != *workspace) {
    return Err(std::string("channel and legacy workspace fields disagree"));
  }
  if (!channel && !workspace) return Err(std::string("need channel (or legacy workspace)"));
  if (!channel) channel = workspace;

  const std::string* payload_hex = string_field(envelope, "payload_hex");
  const std::string* key_id = string_field(envelope, "key_id");
  const std::string* signature_hex = string_field(envelope, "signature_hex");
  if (!payload_hex || !key_id || !signature_hex) return Err(std::string("need payload_hex, key_id, signature_hex"));
  std::optional<std::string> payload = hex_decode(*payload_hex);
  std::optional<std::string> signature = hex_decode(*signature_hex);
  if (!payload || !signature) return Err(std::string("bad hex"));

  Submission submission;
  submission.review_to_assign = review_to_assign_of(*payload);

  Witness witness;
  witness.key_id = *key_id;
  witness.signature = std::move(*signature);
  auto scheme = envelope.find("scheme");
  // A non-negative integer (a value built in C++ may hold it signed).
  if (scheme != envelope.end() && scheme->is_number_integer() &&
      (scheme->is_number_unsigned() || scheme->get<int64_t>() >= 0)) {
    const uint64_t number = scheme->get<uint64_t>();
    if (number != 2) return Err("unknown signature scheme " + std::to_string(number));
    const std::string* auth_hex = string_field(envelope, "authenticator_data_hex");
    const std::string* client_hex = string_field(envelope, "client_data_json_hex");
    if (!auth_hex || !client_hex) {
      return Err(std::string("a webauthn signature needs authenticator_data_hex and client_data_json_hex"));
    }
    std::optional<std::string> auth = hex_decode(*auth_hex);
    std::optional<std::string> client = hex_decode(*client_hex);
    if (!auth || !client) return Err(std::string("bad hex in the webauthn fields"));
    witness.scheme = 2;
    witness.authenticator_data = std::move(*auth);
    witness.client_data_json = std::move(*client);
  }
  submission.channel = *channel;
  submission.payload = std::move(*payload);
  submission.author_sig = std::move(witness);
  return submission;
}

void attach_passkey_key(const PlatformState& platform, Submission& submission) {
  if (!submission.author_sig || submission.author_sig->scheme != std::optional<uint16_t>(2)) return;
  std::shared_ptr<const PasskeyKeySource> store = platform.cells.passkey_store->load();
  if (!store) return;
  std::optional<std::string> key = store->passkey_public_key(submission.channel, submission.author_sig->key_id);
  if (key) submission.author_sig->credential_key = std::move(*key);
}

Witness clone_witness(const Witness& witness) { return witness; }

}  // namespace orvel
