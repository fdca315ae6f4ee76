// Reading a log record that is its entry's canonical encoding (op_entry.h),
// straight from the bytes: no reader, no intermediate strings.
//
// Every record this system writes is the canonical encoding of its entry, so
// its entry_hash is BLAKE3 of the record's own bytes, and decoding it only to
// encode it again is wasted work. read_canonical_entry accepts exactly the
// canonical bytes of an entry with format_version 1: the members in canonical
// order with nothing between them, numbers without leading zeros, strings
// without escapes (and valid UTF-8), byte lists as "[1,2,3]".
//
// The contract the scans rely on: for every line it accepts, decode_log_record
// succeeds, gives the seq and parent read here (and with `entry`, that very
// entry), and encode_op_entry of the result is `line` byte for byte. A line it
// declines is not thereby wrong: the general decoder decides (members in
// another order, escapes, white space are all valid).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

// What linking a record to its predecessor needs, without allocating: the
// parent is kept as its digest's text in the record (a view into the line),
// which is compared with the text of the hash it must equal.
struct CanonicalLinks {
  uint64_t seq = 0;
  bool has_parent = false;
  uint8_t parent_codec = 0;
  std::string_view parent_digest_text;  // "[1,2,3]": the digest as a canonical byte list

  // Whether the parent is the BLAKE3 entry hash `digest` (32 bytes).
  bool parent_is(const uint8_t* digest) const;
  std::optional<ContentHash> parent() const;
};

// How the byte lists of a record read without its entry are checked: a byte
// at a time, or on the vector unit (AVX2 after finding the closing bracket,
// AVX-512 in one pass). The best the CPU runs is chosen on first use; all
// accept exactly the same lists. Selecting is for tests that compare them and
// is not meant to race with reading.
enum class ListCheckKind { kScalar, kAvx2, kAvx512 };
// False (and no change) when this CPU cannot run it.
bool select_list_check(ListCheckKind kind);
void select_best_list_check();

// True when `line` is the canonical encoding of an entry with format_version
// 1; fills `links`, and `entry` (when given) with every field. On false both
// hold unspecified values.
bool read_canonical_entry(std::string_view line, CanonicalLinks& links, OpEntry* entry = nullptr);

// The same for the record at the start of `bytes` (a log's bytes from a
// record's first byte on): the length of the canonical record there, or 0.
// A canonical record holds no line feed, so the line at the start of `bytes`
// is canonical exactly when the length is not 0 and a line feed follows it.
size_t read_canonical_record(std::string_view bytes, CanonicalLinks& links, OpEntry* entry = nullptr);

}  // namespace orvel
