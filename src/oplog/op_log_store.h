// OpLogStore: the op log as the rest of the node uses it, and OpLogError.
//
// The sequencer thread is the only writer. Appends go into a buffer and are
// served from memory until `sync_log` makes them durable; one sync covers every
// entry appended before it (group commit).
//
// A sync can also be taken in two halves, so the writer decides the next
// batch while the disk makes this one durable:
//
//   auto sync = store.start_sync();        // writer thread: write out, no wait
//   Status<OpLogError> got = sync->run();  // any one thread: the wait itself
//   store.finish_sync(std::move(got));     // writer thread: take the outcome
//
// Appends made between start_sync and finish_sync are covered by the next
// sync, not by this one. Only one sync is started and not yet finished at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"

namespace orvel {

// HeadMismatch, Io and Corrupt leave the log unable to take more: the writer
// stops. TooLong is one entry the log cannot hold (its line would be longer
// than any reader of the log takes); nothing of it was written, the store
// takes the next entry as if it had never been offered, and the entry is
// refused for itself.
struct OpLogError {
  enum class Kind { HeadMismatch, Io, Corrupt, TooLong };
  Kind kind = Kind::Io;
  IoError io;          // Io
  std::string detail;  // Corrupt: what is wrong with the log's content; TooLong: the sizes

  static OpLogError head_mismatch() { return OpLogError{Kind::HeadMismatch, {}, {}}; }
  static OpLogError from_io(IoError e) { return OpLogError{Kind::Io, std::move(e), {}}; }
  static OpLogError corrupt(std::string text) { return OpLogError{Kind::Corrupt, {}, std::move(text)}; }
  static OpLogError too_long(std::string text) { return OpLogError{Kind::TooLong, {}, std::move(text)}; }

  // HeadMismatch, Io(<the I/O error's debug form>), Corrupt("<text, escaped>"),
  // TooLong("<text, escaped>")
  std::string debug() const;
};

// The part of a started sync that waits for the disk. Empty when the store
// made its entries durable inside start_sync already; run() then answers Ok.
class DetachedSync {
 public:
  DetachedSync() = default;
  explicit DetachedSync(std::function<Status<OpLogError>()> wait) : wait_(std::move(wait)) {}
  bool pending() const { return static_cast<bool>(wait_); }
  Status<OpLogError> run() const { return wait_ ? wait_() : Status<OpLogError>(Ok{}); }

 private:
  std::function<Status<OpLogError>()> wait_;
};

class OpLogStore {
 public:
  virtual ~OpLogStore() = default;

  // Appends one entry whose parent must equal the current head; returns the
  // entry's hash, the new head. Not durable until sync_log. TooLong refuses
  // this entry alone and changes nothing.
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

  // The two halves of a sync (see above). A store that cannot hand its wait
  // to another thread syncs in place: start_sync is sync_log, and finish_sync
  // hands the outcome back unchanged.
  virtual Result<DetachedSync, OpLogError> start_sync() {
    if (Status<OpLogError> s = sync_log(); !s) return Err(std::move(s.error()));
    return DetachedSync{};
  }
  virtual Status<OpLogError> finish_sync(Status<OpLogError> outcome) { return outcome; }
};

}  // namespace orvel
