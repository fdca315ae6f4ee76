// OpEntry: one line of the op log; Witness: one stored signature.
//
// Canonical encoding of an entry (compact JSON, members in this order; the log
// line is these bytes and one line feed):
//   {"format_version":1,"parent":null,"seq":0,"workspace":"ops/agent",
//    "payload":[123,34,...],"witnesses":[],"author_sig":{"key_id":"1e-...","signature":[...]}}
// `parent` is always written (null for the first entry); `author_sig` only when
// present. A witness writes `key_id`, `signature`, then `scheme`,
// `authenticator_data`, `client_data_json`, `credential_key` each only when
// present (never null).
//
// entry_hash = BLAKE3-256 (codec 30) of the canonical encoding, never of the
// bytes an entry was decoded from. Decoders accept members in any order,
// unknown members, null for optional members and the array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "oplog/content_hash.h"

namespace orvel {

struct Witness {
  std::string key_id;
  std::string signature;  // raw bytes
  std::optional<uint16_t> scheme;
  std::optional<std::string> authenticator_data;
  std::optional<std::string> client_data_json;
  std::optional<std::string> credential_key;

  bool operator==(const Witness&) const = default;
};

struct OpEntry {
  uint16_t format_version = 1;
  std::optional<ContentHash> parent;
  uint64_t seq = 0;
  std::string workspace;  // the signing channel
  std::string payload;    // the op's bytes exactly as signed
  std::vector<Witness> witnesses;
  std::optional<Witness> author_sig;

  bool operator==(const OpEntry&) const = default;
};

void encode_witness(const Witness& w, std::string& out);
// Appends the canonical encoding (no line feed) to `out`.
void encode_op_entry_into(const OpEntry& e, std::string& out);
std::string encode_op_entry(const OpEntry& e);
ContentHash entry_hash(const OpEntry& e);

// Decodes one record; the error is the reader's rendered text
// ("{} at line {} column {}").
Result<OpEntry, std::string> decode_op_entry(std::string_view bytes);
Result<Witness, json::Error> decode_witness(json::Reader& r);
// null gives nothing.
Result<std::optional<Witness>, json::Error> decode_optional_witness(json::Reader& r);

// The witness as a JSON value; absent fields left out.
nlohmann::json witness_json(const Witness& w);

}  // namespace orvel
