// OpLogStore: the op log as the rest of the node uses it, and OpLogError.
//
// The sequencer thread is the only writer. Appends go into a buffer and are
// served from memory until `sync_log` makes them durable; one sync covers every
// entry appended before it (group commit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

struct OpLogError {
  enum class Kind { HeadMismatch, Io, Corrupt };
  Kind kind = Kind::Io;
  IoError io;          // Io
  std::string detail;  // Corrupt: what is wrong with the log's content

  static OpLogError head_mismatch() { return OpLogError{Kind::HeadMismatch, {}, {}}; }
  static OpLogError from_io(IoError e) { return OpLogError{Kind::Io, std::move(e), {}}; }
  static OpLogError corrupt(std::string text) { return OpLogError{Kind::Corrupt, {}, std::move(text)}; }

  // HeadMismatch, Io(<the I/O error's debug form>), Corrupt("<text, escaped>")
  std::string debug() const;
};

class OpLogStore {
 public:
  virtual ~OpLogStore() = default;

  // Appends one entry whose parent must equal the current head; returns the
  // entry's hash, the new head. Not durable until sync_log.
  virtual Result<ContentHash, OpLogError> append_entry(OpEntry entry) = 0;
  virtual std::optional<ContentHash> log_head() const = 0;
  virtual uint64_t log_len() const = 0;
  virtual bool log_is_empty() const = 0;
  // The entry at seq, or nothing past the end and on any read or decode failure.
  virtual std::optional<OpEntry> read_entry(uint64_t seq) const = 0;
  // Like read_entry, but tells a failure to read an entry that exists from the
  // end of the log: callers that walk seq < log_len (replay, export, paging)
  // must never take a failed read for the end.
  virtual Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const = 0;
  // The newest entry appended since the last sync, valid until the store next changes.
  virtual const OpEntry* newest_pending_entry() const = 0;
  virtual Status<OpLogError> sync_log() = 0;
};

}  // namespace orvel
