#include "view/signed_payloads.h"

#include <cstdint>

#include "common/blake3.h"
#include "common/json_writer.h"
#include "view/variant_fields.h"

namespace orvel {

namespace {

void append_hash_list(std::string& out, const std::vector<ContentHash>& hashes) {
  out.push_back('[');
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i) out.push_back(',');
    encode_content_hash(out, hashes[i]);
  }
  out.push_back(']');
}

}  // namespace

void encode_authorization_into(const Authorization& a, std::string& out) {
  out.append("{\"format_version\":", 18);
  append_u64(out, a.format_version);
  out.append(",\"basis\":", 9);
  fields::write_variant(out, a.basis, "Authorization is always serializable");
  out.append(",\"approvers\":", 13);
  append_hash_list(out, a.approvers);
  out.push_back('}');
}

std::string encode_authorization(const Authorization& a) {
  std::string out;
  out.reserve(128);
  encode_authorization_into(a, out);
  return out;
}

namespace {

// The encoder of a RefSnapshot. `spill` is handed `out` whenever it holds at
// least `spill_at` bytes and may take them away (a digest that hashes the
// encoding a piece at a time); without one, `out` receives all of it.
template <class Spill>
void encode_ref_snapshot_spilling(const RefSnapshot& s, std::string& out, size_t spill_at, Spill&& spill) {
  out.append("{\"format_version\":", 18);
  append_u64(out, s.format_version);
  out.append(",\"refs\":{", 9);
  bool first = true;
  for (const auto& [name, commit] : s.refs) {  // std::map: ascending byte order of names
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    encode_content_hash(out, commit);
    if (out.size() >= spill_at) spill(out);
  }
  out.append("},\"at_seq\":", 11);
  append_u64(out, s.at_seq);
  if (s.prev_snapshot) {
    out.append(",\"prev_snapshot\":", 17);
    encode_content_hash(out, *s.prev_snapshot);
  }
  out.push_back('}');
}

}  // namespace

void encode_ref_snapshot_into(const RefSnapshot& s, std::string& out) {
  encode_ref_snapshot_spilling(s, out, SIZE_MAX, [](std::string&) {});
}

std::string encode_ref_snapshot(const RefSnapshot& s) {
  std::string out;
  out.reserve(128);
  encode_ref_snapshot_into(s, out);
  return out;
}

std::string encode_create_authorization(const CreateAuthorization& a) {
  std::string out;
  out.reserve(128);
  out.append("{\"format_version\":", 18);
  append_u64(out, a.format_version);
  out.append(",\"id\":", 6);
  append_json_string(out, a.id);
  out.append(",\"owner\":", 9);
  append_json_string(out, a.owner);
  out.append(",\"workspace\":", 13);
  append_json_string(out, a.workspace);
  out.append(",\"base_revision\":", 17);
  encode_content_hash(out, a.base_revision);
  out.append(",\"idempotency_key\":", 19);
  append_json_string(out, a.idempotency_key);
  if (!a.cone.empty()) {
    out.append(",\"cone\":", 8);
    fields::write_value(out, a.cone);
  }
  out.push_back('}');
  return out;
}

std::string encode_archive_authorization(const ArchiveAuthorization& a) {
  std::string out;
  out.reserve(128);
  out.append("{\"format_version\":", 18);
  append_u64(out, a.format_version);
  out.append(",\"id\":", 6);
  append_json_string(out, a.id);
  out.append(",\"workspace\":", 13);
  append_json_string(out, a.workspace);
  out.append(",\"prev_revision\":", 17);
  encode_content_hash(out, a.prev_revision);
  out.push_back('}');
  return out;
}

ContentHash ref_snapshot_digest(const RefSnapshot& s) {
  // Hashed 64 KiB at a time: a snapshot of many refs is megabytes, which
  // would otherwise be built (and its pages faulted in) only to be hashed.
  constexpr size_t kPiece = 64 * 1024;
  Blake3 hasher;
  std::string piece;
  piece.reserve(kPiece + 1024);
  encode_ref_snapshot_spilling(s, piece, kPiece, [&hasher](std::string& bytes) {
    hasher.update(bytes);
    bytes.clear();
  });
  hasher.update(piece);
  uint8_t digest[Blake3::kOutLen];
  hasher.finalize(digest);
  return ContentHash{kCodecBlake3, std::string(reinterpret_cast<const char*>(digest), sizeof digest)};
}

CreateAuthorization create_authorization_with_cone(CreateAuthorization a, std::vector<std::string> cone) {
  a.cone = std::move(cone);
  return a;
}

}  // namespace orvel
