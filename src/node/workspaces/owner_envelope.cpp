/*
 * Turns a request's JSON body into an OwnerEnvelope, hex-decoding the payload and signature to raw
 * bytes. string_member reads the text fields and hides why one is unusable, so the checks after it
 * only ask whether a value is present. The fields for scheme 2 are looked at last, after the
 * common ones have passed.
 */
#include "node/workspaces/owner_envelope.h"

#include <nlohmann/json.hpp>

#include "common/hex.h"

namespace orvel {
namespace {

std::optional<std::string> string_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<OwnerEnvelope, std::string> decode_owner_envelope(const nlohmann::json& body) {
  std::optional<std::string> channel = string_member(body, "channel");
  std::optional<std::string> legacy = string_member(body, "workspace");
  // A workspace of the wrong type was already read as absent, so "channel":"ops/a" with
  // "workspace":5 is accepted and channel is used.
  if (channel && legacy && *channel != *legacy) return Err(std::string("channel and legacy workspace fields disagree"));
  if (!channel && !legacy) return Err(std::string("need channel (or legacy workspace)"));
  OwnerEnvelope out;
  out.channel = channel ? *channel : *legacy;

  std::optional<std::string> payload_hex = string_member(body, "payload_hex");
  std::optional<std::string> key_id = string_member(body, "key_id");
  std::optional<std::string> signature_hex = string_member(body, "signature_hex");
  if (!payload_hex || !key_id || !signature_hex) return Err(std::string("need payload_hex, key_id, signature_hex"));
  std::optional<std::string> payload = hex_decode(*payload_hex);
  std::optional<std::string> signature = hex_decode(*signature_hex);
  if (!payload || !signature) return Err(std::string("bad hex"));
  out.payload = std::move(*payload);
  out.witness.key_id = std::move(*key_id);
  out.witness.signature = std::move(*signature);

  auto scheme = body.find("scheme");
  // The parser stores non-negative integers as unsigned, so 1 enters this branch and is refused as
  // unknown, while -1, 2.0 and "2" skip it and leave the witness's scheme at its default.
  if (scheme != body.end() && scheme->is_number_unsigned()) {
    const uint64_t n = scheme->get<uint64_t>();
    if (n != 2) return Err("unknown signature scheme " + std::to_string(n));
    std::optional<std::string> auth_hex = string_member(body, "authenticator_data_hex");
    std::optional<std::string> client_hex = string_member(body, "client_data_json_hex");
    if (!auth_hex || !client_hex)
      return Err(std::string("a webauthn signature needs authenticator_data_hex and client_data_json_hex"));
    std::optional<std::string> auth = hex_decode(*auth_hex);
    std::optional<std::string> client = hex_decode(*client_hex);
    if (!auth || !client) return Err(std::string("bad hex in the webauthn fields"));
    out.witness.scheme = 2;
    out.witness.authenticator_data = std::move(*auth);
    out.witness.client_data_json = std::move(*client);
  }
  return out;
}

}  // namespace orvel
