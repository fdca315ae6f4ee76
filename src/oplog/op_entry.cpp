/*
 * Turns entries and witnesses into canonical JSON bytes and back, and hashes entries. The encoders
 * append member names and values straight to a string, and entry_hash runs over that output, so
 * changing the encoders' bytes changes the hashes. Decoding uses a field table per record: the
 * reader hands a field number to a callback, which fills one member. Failures travel up as
 * json::Error and leave decode_op_entry as text.
 */
#include "oplog/op_entry.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace orvel {

namespace {

// A row's position is the field number the switch in decode_witness receives: key_id is 0,
// credential_key is 5. Moving a row without its case would fill the wrong member.
constexpr json::FieldSpec kWitnessFields[] = {
    {"key_id", true, true},
    {"signature", true, true},
    {"scheme", false, false},
    {"authenticator_data", false, false},
    {"client_data_json", false, false},
    {"credential_key", false, false},
};
constexpr json::RecordShape kWitnessShape{"struct Witness", "struct Witness with 6 elements", kWitnessFields};

constexpr json::FieldSpec kEntryFields[] = {
    {"format_version", true, true},
    {"parent", false, true},
    {"seq", true, true},
    {"workspace", true, true},
    {"payload", true, true},
    {"witnesses", true, true},
    {"author_sig", false, false},
};
// The 7 is written by hand and has to agree with the number of rows above.
constexpr json::RecordShape kEntryShape{"struct OpEntry", "struct OpEntry with 7 elements", kEntryFields};

json::Status read_optional_bytes(json::Reader& r, std::optional<std::string>& out) {
  return json::read_optional_into(r, out, [](json::Reader& rr, std::string& bytes) { return rr.read_byte_array(bytes); });
}

void bytes_value(nlohmann::json& obj, const char* key, std::string_view bytes) {
  nlohmann::json arr = nlohmann::json::array();
  // Going through unsigned char keeps high bytes positive: 0xE2 becomes 226, not -30.
  for (unsigned char b : bytes) arr.push_back(b);
  obj[key] = std::move(arr);
}

}  // namespace

void encode_witness(const Witness& w, std::string& out) {
  // The number is the literal's length without its terminating NUL, here 10. When a member name
  // changes, its count must follow, or the output is cut short or takes in extra bytes.
  out.append("{\"key_id\":", 10);
  append_json_string(out, w.key_id);
  out.append(",\"signature\":", 13);
  append_byte_list(out, w.signature);
  if (w.scheme) {
    out.append(",\"scheme\":", 10);
    append_u64(out, *w.scheme);
  }
  if (w.authenticator_data) {
    out.append(",\"authenticator_data\":", 22);
    append_byte_list(out, *w.authenticator_data);
  }
  if (w.client_data_json) {
    out.append(",\"client_data_json\":", 20);
    append_byte_list(out, *w.client_data_json);
  }
  if (w.credential_key) {
    out.append(",\"credential_key\":", 18);
    append_byte_list(out, *w.credential_key);
  }
  out.push_back('}');
}

void encode_op_entry_into(const OpEntry& e, std::string& out) {
  out.append("{\"format_version\":", 18);
  append_u64(out, e.format_version);
  out.append(",\"parent\":", 10);
  if (e.parent) encode_content_hash(out, *e.parent);
  else out.append("null", 4);
  out.append(",\"seq\":", 7);
  append_u64(out, e.seq);
  out.append(",\"workspace\":", 13);
  append_json_string(out, e.workspace);
  out.append(",\"payload\":", 11);
  append_byte_list(out, e.payload);
  out.append(",\"witnesses\":[", 14);
  for (size_t i = 0; i < e.witnesses.size(); ++i) {
    if (i) out.push_back(',');
    encode_witness(e.witnesses[i], out);
  }
  out.push_back(']');
  if (e.author_sig) {
    out.append(",\"author_sig\":", 14);
    encode_witness(*e.author_sig, out);
  }
  out.push_back('}');
}

std::string encode_op_entry(const OpEntry& e) {
  std::string out;
  // A payload byte takes at most four characters, three digits and a comma, so 1000 bytes reserve
  // 4128. Witnesses are not counted; the string grows for them if needed.
  out.reserve(128 + e.payload.size() * 4);
  encode_op_entry_into(e, out);
  return out;
}

// The hash covers witnesses and author_sig too, so adding a signature to an entry changes its
// hash.
ContentHash entry_hash(const OpEntry& e) {
  thread_local std::string buf;
  // The encoder only appends, so without this the previous entry's bytes on this thread would be
  // hashed as well.
  buf.clear();
  encode_op_entry_into(e, buf);
  return blake3_content_hash(buf);
}

Result<Witness, json::Error> decode_witness(json::Reader& r) {
  Witness w;
  json::Status s = json::read_record(r, kWitnessShape, [&](json::Reader& rr, size_t field) -> json::Status {
    switch (field) {
      case 0: return rr.read_string(w.key_id);
      case 1: return rr.read_byte_array(w.signature);
      case 2:
        return json::read_optional_into(rr, w.scheme, [](json::Reader& sr, uint16_t& scheme) -> json::Status {
          // The limit of 65535 is what lets the cast below keep the value unchanged.
          Result<uint64_t, json::Error> v = sr.read_unsigned(65535, "u16");
          if (!v) return Err(std::move(v.error()));
          scheme = static_cast<uint16_t>(*v);
          return Ok{};
        });
      case 3: return read_optional_bytes(rr, w.authenticator_data);
      case 4: return read_optional_bytes(rr, w.client_data_json);
      default: return read_optional_bytes(rr, w.credential_key);
    }
  });
  if (!s) return Err(std::move(s.error()));
  return w;
}

Result<std::optional<Witness>, json::Error> decode_optional_witness(json::Reader& r) {
  return json::read_optional<Witness>(r, decode_witness);
}

Result<OpEntry, std::string> decode_op_entry(std::string_view bytes) {
  OpEntry e;
  Status<std::string> s = json::decode_whole(bytes, [&](json::Reader& r) -> json::Status {
    return json::read_record(r, kEntryShape, [&](json::Reader& rr, size_t field) -> json::Status {
      switch (field) {
        case 0: {
          // Any 16-bit version decodes here, 2 as well as 1; whether it is supported is left to
          // the caller.
          Result<uint64_t, json::Error> v = rr.read_unsigned(65535, "u16");
          if (!v) return Err(std::move(v.error()));
          e.format_version = static_cast<uint16_t>(*v);
          return Ok{};
        }
        case 1: {
          Result<std::optional<ContentHash>, json::Error> p = decode_optional_content_hash(rr);
          if (!p) return Err(std::move(p.error()));
          e.parent = std::move(*p);
          return Ok{};
        }
        case 2: {
          Result<uint64_t, json::Error> v = rr.read_unsigned(UINT64_MAX, "u64");
          if (!v) return Err(std::move(v.error()));
          e.seq = *v;
          return Ok{};
        }
        case 3: return rr.read_string(e.workspace);
        case 4: return rr.read_byte_array(e.payload);
        case 5:
          return json::read_list(rr, [&](json::Reader& er) -> json::Status {
            Result<Witness, json::Error> w = decode_witness(er);
            if (!w) return Err(std::move(w.error()));
            // Order is kept, because the encoder writes witnesses in vector order and the hash
            // depends on it.
            e.witnesses.push_back(std::move(*w));
            return Ok{};
          });
        default: {
          // A null author_sig becomes an empty optional, which the encoder leaves out, so the
          // entry hashes like one without the member.
          Result<std::optional<Witness>, json::Error> w = decode_optional_witness(rr);
          if (!w) return Err(std::move(w.error()));
          e.author_sig = std::move(*w);
          return Ok{};
        }
      }
    });
  });
  if (!s) return Err(std::move(s.error()));
  return e;
}

// Not a source for hashing: nlohmann::json sorts object keys by name, so a dump puts key_id after
// authenticator_data, unlike encode_witness.
nlohmann::json witness_json(const Witness& w) {
  nlohmann::json obj = nlohmann::json::object();
  obj["key_id"] = w.key_id;
  bytes_value(obj, "signature", w.signature);
  if (w.scheme) obj["scheme"] = *w.scheme;
  if (w.authenticator_data) bytes_value(obj, "authenticator_data", *w.authenticator_data);
  if (w.client_data_json) bytes_value(obj, "client_data_json", *w.client_data_json);
  if (w.credential_key) bytes_value(obj, "credential_key", *w.credential_key);
  return obj;
}

}  // namespace orvel
