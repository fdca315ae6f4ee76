/*
 * Decodes the owner's two kinds of signed payload and compares each with the request that carries
 * it. A field table gives each key a position, and the decoder's switch uses that position to
 * choose the member to fill. Both checks run in the same order, envelope, payload, comparison, and
 * stop at the first failure with a refusal already written as text. On success the creation check
 * hands back the signature and the cone, the archive check the whole envelope, for the op that the
 * node builds next.
 */
#include "node/workspaces/workspace_authorizations.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "node/platform/refusal.h"
#include "view/view_error.h"

namespace orvel {
namespace {

// The position in this table is the number the switch in decode_create_authorization receives:
// "base_revision" is 4 and goes to read_hash. It is also the place of the value in the array form,
// so a field put in the middle shifts both. Only "cone" may be absent.
constexpr json::FieldSpec kCreateFields[] = {
    {"format_version", true, true}, {"id", true, true},
    {"owner", true, true},          {"workspace", true, true},
    {"base_revision", true, true},  {"idempotency_key", true, true},
    {"cone", false, false},
};
// The count in the message is written by hand, six required fields and the cone, and has to follow
// the table.
constexpr json::RecordShape kCreateShape{"struct CreateAuthorization", "struct CreateAuthorization with 7 elements",
                                         kCreateFields};

// All four fields are required. Their order is tied to the switch in decode_archive_authorization
// in the same way.
constexpr json::FieldSpec kArchiveFields[] = {
    {"format_version", true, true},
    {"id", true, true},
    {"workspace", true, true},
    {"prev_revision", true, true},
};
constexpr json::RecordShape kArchiveShape{"struct ArchiveAuthorization",
                                          "struct ArchiveAuthorization with 4 elements", kArchiveFields};

// The bound passed to the reader is what makes the cast lossless: 65535 fits, while 65536 has to
// fail in the read.
json::Status read_u16(json::Reader& r, uint16_t& out) {
  Result<uint64_t, json::Error> v = r.read_unsigned(UINT16_MAX, "u16");
  if (!v) return Err(std::move(v.error()));
  out = static_cast<uint16_t>(*v);
  return Ok{};
}

// Turns a Result into the Status that the field callbacks return; out keeps its value when the
// read fails.
json::Status read_hash(json::Reader& r, ContentHash& out) {
  Result<ContentHash, json::Error> v = decode_content_hash(r);
  if (!v) return Err(std::move(v.error()));
  out = std::move(*v);
  return Ok{};
}

// Appends, so out must start empty. A failure midway leaves the earlier texts in it, which does no
// harm as the decoders then drop the whole record.
json::Status read_texts(json::Reader& r, std::vector<std::string>& out) {
  return json::read_list(r, [&](json::Reader& rr) -> json::Status {
    std::string text;
    if (json::Status s = rr.read_string(text); !s) return s;
    out.push_back(std::move(text));
    return Ok{};
  });
}

// Payload failures are worded as a view decode error and so carry the code of a malformed op,
// while envelope failures are given MalformedRequest directly by the checks.
std::string decode_refusal(std::string message) {
  return refusal_body(explain_apply_error(ViewError::decode(std::move(message))));
}

constexpr std::string_view kCreateEnvelopeHint =
    "sign the exact CreateAuthorization payload with the requested owner key and include channel, payload_hex, "
    "key_id and signature_hex";
constexpr std::string_view kArchiveEnvelopeHint =
    "sign the exact ArchiveAuthorization payload with the bound owner key and include channel, payload_hex, key_id "
    "and signature_hex";

}  // namespace

// Gives a complete record or the reader's message; a record filled halfway is never returned.
Result<CreateAuthorization, std::string> decode_create_authorization(std::string_view bytes) {
  CreateAuthorization a;
  Status<std::string> s = json::decode_whole(bytes, [&](json::Reader& r) {
    return json::read_record(r, kCreateShape, [&](json::Reader& rr, size_t field) -> json::Status {
      switch (field) {
        case 0: return read_u16(rr, a.format_version);
        case 1: return rr.read_string(a.id);
        case 2: return rr.read_string(a.owner);
        case 3: return rr.read_string(a.workspace);
        case 4: return read_hash(rr, a.base_revision);
        case 5: return rr.read_string(a.idempotency_key);
        // Stands for position 6 alone. A field added to the table without its own case would end
        // up here and be read as a list of texts.
        default: return read_texts(rr, a.cone);
      }
    });
  });
  if (!s) return Err(std::move(s.error()));
  return a;
}

Result<ArchiveAuthorization, std::string> decode_archive_authorization(std::string_view bytes) {
  ArchiveAuthorization a;
  Status<std::string> s = json::decode_whole(bytes, [&](json::Reader& r) {
    return json::read_record(r, kArchiveShape, [&](json::Reader& rr, size_t field) -> json::Status {
      switch (field) {
        case 0: return read_u16(rr, a.format_version);
        case 1: return rr.read_string(a.id);
        case 2: return rr.read_string(a.workspace);
        // Position 3, the last in the table; a further field needs its own case before this one.
        default: return read_hash(rr, a.prev_revision);
      }
    });
  });
  if (!s) return Err(std::move(s.error()));
  return a;
}

// The cone is not compared with anything in the request: it is returned as signed, so the op can
// carry the owner's own list.
Result<CreateGrant, std::string> check_create_authorization(const nlohmann::json& body, std::string_view change_id,
                                                            std::string_view owner, std::string_view workspace,
                                                            const ContentHash& base,
                                                            std::string_view idempotency_key) {
  Result<OwnerEnvelope, std::string> envelope = decode_owner_envelope(body);
  if (!envelope)
    return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, envelope.error(), kCreateEnvelopeHint)));
  Result<CreateAuthorization, std::string> payload = decode_create_authorization(envelope->payload);
  if (!payload) return Err(decode_refusal(std::move(payload.error())));
  const CreateAuthorization& a = *payload;
  // The owner is held against two places, the signed payload and the envelope's channel, and both
  // must name the requested one. A payload signed for "team/site/fix-2" sent with a request for
  // "team/site/fix-1" ends here as workspace_state, even though it decodes.
  if (a.id != change_id || a.owner != owner || envelope->channel != owner || a.workspace != workspace ||
      a.base_revision != base || a.idempotency_key != idempotency_key) {
    return Err(refusal_body(refusal_with_text(
        RefusalCode::WorkspaceState,
        "signed create payload does not match the requested owner, change, workspace, base and idempotency key",
        "rebuild CreateAuthorization from the exact request binding, sign it on the owner channel and retry")));
  }
  // Both parts are moved out, so neither the envelope's witness nor the payload's cone may be read
  // after this.
  return CreateGrant{std::move(envelope->witness), std::move(payload->cone)};
}

// The payload names no owner, so the channel is not compared here. archive_workspace matches the
// request's channel with the change's owner before it calls this.
Result<OwnerEnvelope, std::string> check_archive_authorization(const nlohmann::json& body,
                                                               std::string_view change_id,
                                                               std::string_view workspace,
                                                               const ContentHash& expected_revision) {
  Result<OwnerEnvelope, std::string> envelope = decode_owner_envelope(body);
  if (!envelope)
    return Err(refusal_body(refusal_with_text(RefusalCode::MalformedRequest, envelope.error(), kArchiveEnvelopeHint)));
  Result<ArchiveAuthorization, std::string> payload = decode_archive_authorization(envelope->payload);
  if (!payload) return Err(decode_refusal(std::move(payload.error())));
  // The revision ties the signature to one state of the change: once the change has a new
  // revision, the owner has to sign again.
  if (payload->id != change_id || payload->workspace != workspace || payload->prev_revision != expected_revision) {
    return Err(refusal_body(refusal_with_text(
        RefusalCode::WorkspaceState, "signed archive payload does not match the requested change, workspace and revision",
        "re-read GET /api/view, rebuild ArchiveAuthorization from that exact state, sign it on the owner channel and "
        "retry")));
  }
  // The whole envelope is returned because archive_payload needs its channel as well as its
  // witness.
  return std::move(*envelope);
}

}  // namespace orvel
