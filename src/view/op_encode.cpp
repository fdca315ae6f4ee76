/*
 * Builds an op's JSON by appending literals and encoded values to one string. The kind's body
 * comes from the shared writer fields::write_variant, and encode_view_op only supplies a fresh
 * string.
 */
#include "view/op_encode.h"

#include "common/json_writer.h"
#include "oplog/content_hash.h"
#include "view/variant_fields.h"

namespace orvel {

void encode_view_op_into(const ViewOp& op, std::string& out) {
  // The number beside each literal is its exact byte count, 18 here; a changed literal needs a new
  // count, or append cuts it short or reads past it.
  out.append("{\"format_version\":", 18);
  append_u64(out, op.format_version);
  out.append(",\"kind\":", 8);
  fields::write_variant(out, op.kind, "ViewOp is always serializable");
  if (op.scope) {
    out.append(",\"scope\":{\"node\":", 17);
    encode_content_hash(out, op.scope->node);
    if (op.scope->head) {
      out.append(",\"head\":", 8);
      encode_content_hash(out, *op.scope->head);
    }
    out.push_back('}');
  }
  if (op.provenance) {
    out.append(",\"provenance\":", 14);
    append_json_string(out, op_provenance_name(*op.provenance));
  }
  if (!op.depends.empty()) {
    out.append(",\"depends\":[", 12);
    for (size_t i = 0; i < op.depends.size(); ++i) {
      if (i) out.push_back(',');
      encode_content_hash(out, op.depends[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string encode_view_op(const ViewOp& op) {
  std::string out;
  out.reserve(128);
  encode_view_op_into(op, out);
  return out;
}

}  // namespace orvel
