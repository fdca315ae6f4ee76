/*
 * Reads and writes the JSON value of one struct member, with a read_value and a write_value
 * overload per C++ type. A field table row names a member, and overload resolution on that
 * member's type picks the pair, so the two overloads of a type must agree on one form. Readers
 * return a refusal to the caller as a json::Error, while writers append to `out` and report
 * nothing.
 */
#include "view/variant_fields.h"

#include "common/json_writer.h"
#include "view/op_decode.h"

namespace orvel::fields {

void layout_error(const char* why) { fatal(why); }

json::Status read_value(json::Reader& r, std::string& out) { return r.read_string(out); }

json::Status read_value(json::Reader& r, std::vector<std::string>& out) {
  // Decoding replaces what the target held; without this a reused vector would keep its old
  // elements in front.
  out.clear();
  // The slot is added before its string is read, so a list refused midway leaves the elements read
  // so far in `out`.
  return json::read_list(r, [&](json::Reader& er) -> json::Status { return er.read_string(out.emplace_back()); });
}

json::Status read_value(json::Reader& r, bool& out) {
  Result<bool, json::Error> v = r.read_bool();
  if (!v) return Err(std::move(v.error()));
  out = *v;
  return Ok{};
}

json::Status read_value(json::Reader& r, uint32_t& out) {
  // The cast below relies on this bound: 4294967295 fits, while 4294967296 would be cut to 0.
  Result<uint64_t, json::Error> v = r.read_unsigned(UINT32_MAX, "u32");
  if (!v) return Err(std::move(v.error()));
  out = static_cast<uint32_t>(*v);
  return Ok{};
}

namespace {

// Moves a decoded value into place, or passes the refusal on.
template <class T>
json::Status assign(Result<T, json::Error> decoded, T& out) {
  if (!decoded) return Err(std::move(decoded.error()));
  out = std::move(*decoded);
  return Ok{};
}

}  // namespace

json::Status read_value(json::Reader& r, ContentHash& out) { return assign(decode_content_hash(r), out); }
json::Status read_value(json::Reader& r, Witness& out) { return assign(decode_witness(r), out); }
json::Status read_value(json::Reader& r, Verdict& out) { return assign(decode_verdict(r), out); }
json::Status read_value(json::Reader& r, CheckStatus& out) { return assign(decode_check_status(r), out); }
json::Status read_value(json::Reader& r, RefSnapshot& out) { return assign(decode_ref_snapshot(r), out); }
json::Status read_value(json::Reader& r, Authorization& out) { return assign(decode_authorization(r), out); }

void write_value(std::string& out, const std::string& v) { append_json_string(out, v); }

void write_value(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    // A comma precedes every element but the first, so an empty list gives [] and two elements
    // give ["a","b"] without spaces.
    if (i) out.push_back(',');
    append_json_string(out, v[i]);
  }
  out.push_back(']');
}

// A string literal passed as `v` lands here, since pointer to bool beats the conversion to
// std::string; pass a std::string for text.
void write_value(std::string& out, bool v) {
  if (v) out.append("true", 4);
  else out.append("false", 5);
}

void write_value(std::string& out, uint32_t v) { append_u64(out, v); }
void write_value(std::string& out, const ContentHash& v) { encode_content_hash(out, v); }
void write_value(std::string& out, const Witness& v) { encode_witness(v, out); }
// Enums go out by name, not number, so changing a text in verdict_name or check_status_text
// changes the encoded bytes.
void write_value(std::string& out, Verdict v) { append_json_string(out, verdict_name(v)); }
void write_value(std::string& out, CheckStatus v) { append_json_string(out, check_status_text(v)); }
void write_value(std::string& out, const RefSnapshot& v) { encode_ref_snapshot_into(v, out); }
void write_value(std::string& out, const Authorization& v) { encode_authorization_into(v, out); }

}  // namespace orvel::fields
