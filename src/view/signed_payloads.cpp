// TEMPORARY: the ref-snapshot encoder and digest only, so the view builds on
// its own. The full set of signed-payload encoders replaces this file.
#include "view/signed_payloads.h"

#include "common/json_writer.h"

namespace orvel {

void encode_ref_snapshot_into(const RefSnapshot& s, std::string& out) {
  out.append("{\"format_version\":");
  append_u64(out, s.format_version);
  out.append(",\"refs\":{");
  bool first = true;
  for (const auto& [name, commit] : s.refs) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    encode_content_hash(out, commit);
  }
  out.append("},\"at_seq\":");
  append_u64(out, s.at_seq);
  if (s.prev_snapshot) {
    out.append(",\"prev_snapshot\":");
    encode_content_hash(out, *s.prev_snapshot);
  }
  out.push_back('}');
}

std::string encode_ref_snapshot(const RefSnapshot& s) {
  std::string out;
  out.reserve(128);
  encode_ref_snapshot_into(s, out);
  return out;
}

ContentHash ref_snapshot_digest(const RefSnapshot& s) { return blake3_content_hash(encode_ref_snapshot(s)); }

}  // namespace orvel
