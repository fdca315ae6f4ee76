// FileOpLog: the op log as one append-only file, `.orvel/ops.jsonl`.
//
// File layout. Line k (from 0) is the canonical encoding of the entry whose
// seq is k (op_entry.h) followed by one line feed; no header, no trailer, no
// index. Every record has format_version 1; line 0 has parent null and line k
// has parent = entry_hash of the entry on line k-1:
//
//   {"format_version":1,"parent":null,"seq":0,"workspace":"ops","payload":[...],"witnesses":[],"author_sig":{...}}\n
//   {"format_version":1,"parent":{"codec":30,"digest":[...]},"seq":1,...}\n
//
// The head is entry_hash of the last record, absent for an empty file.
//
// Torn tail. A crash in the middle of a buffered write leaves bytes after the
// last line feed. Opening the log moves them into a side file in the same
// directory, named after the log with ".torn-" and the byte offset at which
// the tail began (the log's length after the repair):
//
//   ops.jsonl with 4096 bytes of whole records and a 57-byte fragment
//     -> ops.jsonl.torn-4096 holding exactly those 57 bytes; ops.jsonl cut to 4096
//
// The side file and the directory entry are durable before the log is cut.
//
// Threads. The store belongs to one thread at a time (start-up, then the
// sequencer). read_entry, log_head, log_len and log_is_empty may run on
// several threads at once, but never concurrently with append_entry or
// sync_log. The wait a start_sync hands out touches nothing but the append
// descriptor, which stays open until the store is destroyed. Record reads use
// pread on their own descriptor, so they share no file position with each
// other or with the writer, and need no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/log_scan_settings.h"
#include "oplog/log_verify.h"
#include "oplog/op_entry.h"
#include "oplog/op_log_store.h"

namespace orvel {

// What an open cut off the end of the log.
struct TornTail {
  std::string path;    // the side file
  uint64_t bytes = 0;  // bytes cut, at least 1
};

// "<log path>.torn-<offset>"
std::string torn_tail_path(const std::string& log_path, uint64_t offset);

// fsyncs the directory that holds the log ("." when the path names none).
Status<OpLogError> fsync_parent_dir(const std::string& log_path, FileSystem& fs = real_file_system());

// The append side of the log: an 8192-byte buffer over the append descriptor.
// A line enters the buffer whole or not at all, so a failed append leaves none
// of its bytes behind to be written by a later flush; after a failed flush the
// buffer keeps exactly the bytes not yet written, which complete lines whose
// beginnings are already in the file.
class LogWriter {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit LogWriter(FileHandle file);
  LogWriter(LogWriter&&) = default;
  LogWriter& operator=(LogWriter&&) = default;

  // Buffers the line; when it does not fit, the buffer is written out first,
  // and a line at least as long as the whole buffer goes straight to the file.
  Status<IoError> append_line(std::string_view line);
  // Writes out the buffer; on failure the bytes not written stay buffered.
  Status<IoError> flush();
  int fd() const { return file_.fd(); }
  FileSystem& fs() const { return file_.fs(); }

 private:
  FileHandle file_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

LogWriter wrap_log_writer(FileHandle file);
// Writes out the buffer, ignoring any error.
void flush_log_writer(LogWriter& writer);

class FileOpLog;
class LogScanVisitor;

// Opens (creating it when missing) and checks every record of the log, then
// repairs a torn tail. A bad complete record refuses the whole log with
// Corrupt and leaves the file as it was:
//   the decoder's text exactly,
//   "record N uses unsupported format version V; this build supports 1",
//   "record at position N carries seq S",
//   "record N does not chain to the previous entry".
// Failures to open, read or repair are Io.
//
// The records are decoded and hashed on several cores (parallel_log_scan.h).
// `also`, when given, sees every record as the open reads it, so a caller
// can replay the log from this one read; it may have seen records when the
// open then refuses the log. The store refuses to append a line longer than
// `settings.max_line_bytes`, the longest its open accepts.
Result<std::unique_ptr<FileOpLog>, OpLogError> open_op_log(const std::string& path,
                                                           FileSystem& fs = real_file_system(),
                                                           const LogScanSettings& settings = {},
                                                           LogScanVisitor* also = nullptr);

// The Corrupt error an open refuses a bad record with, one of the texts above.
OpLogError op_log_open_refusal(const LogVerifyError& e);

class FileOpLog final : public OpLogStore {
 public:
  FileOpLog(const FileOpLog&) = delete;
  FileOpLog& operator=(const FileOpLog&) = delete;
  // Flushes the buffer (ignoring errors) and closes both descriptors; no fsync,
  // so what was appended but not synced may or may not be in the file.
  ~FileOpLog() override;

  // Refuses with HeadMismatch unless the entry's parent is the head. A write
  // error returns Io and leaves the store's records as they were; from then on
  // every append is refused, since the file may end in part of the failed
  // line. A refused entry's bytes are never written later. An entry whose
  // line is longer than the open's max_line_bytes (no reader of the log
  // would take it) is refused with TooLong before anything is written, so the
  // log never holds a line its next open would refuse; the store then takes
  // the next entry as if this one had never been offered.
  Result<ContentHash, OpLogError> append_entry(OpEntry entry) override;
  std::optional<ContentHash> log_head() const override { return head_; }
  uint64_t log_len() const override { return offsets_.size(); }
  bool log_is_empty() const override { return offsets_.empty(); }
  // Nothing past the end and on any read or decode failure.
  std::optional<OpEntry> read_entry(uint64_t seq) const override;
  // Corrupt("seq N is past the end of the log (length M)") past the end; Io
  // when the record cannot be read; Corrupt("record N does not decode: ...").
  Result<OpEntry, OpLogError> read_entry_checked(uint64_t seq) const override;
  const OpEntry* newest_pending_entry() const override { return pending_.empty() ? nullptr : &pending_.back(); }
  // Writes out the buffer (on failure pending entries stay), forgets the
  // pending entries, then fdatasyncs. After an fdatasync failure every later
  // sync and append is refused: the kernel may have dropped the unsynced data
  // while reporting a later sync as clean.
  Status<OpLogError> sync_log() override;
  // Writes out the buffer and forgets the pending entries, as sync_log does,
  // and leaves the fdatasync to the returned wait, which may run on another
  // thread while later entries are appended. finish_sync records a failed
  // fdatasync exactly as sync_log does.
  Result<DetachedSync, OpLogError> start_sync() override;
  Status<OpLogError> finish_sync(Status<OpLogError> outcome) override;

  const std::optional<TornTail>& torn_tail() const { return torn_tail_; }

 private:
  friend Result<std::unique_ptr<FileOpLog>, OpLogError> open_op_log(const std::string& path, FileSystem& fs,
                                                                    const LogScanSettings& settings,
                                                                    LogScanVisitor* also);
  FileOpLog(LogWriter writer, FileHandle reader, std::vector<uint64_t> offsets, std::optional<ContentHash> head,
            uint64_t end, std::optional<TornTail> torn_tail, size_t max_line_bytes);

  LogWriter writer_;
  FileHandle reader_;              // read-only descriptor, used with pread by record reads
  std::vector<uint64_t> offsets_;  // first byte of every record, pending ones included
  // The newest records appended since the last sync, oldest first. A vector
  // that a sync empties but keeps the storage of, so appending allocates no
  // node per entry once the first few batches have sized it.
  std::vector<OpEntry> pending_;
  std::optional<ContentHash> head_;
  uint64_t end_ = 0;  // the log's length as far as the store has written it, buffer included
  std::optional<TornTail> torn_tail_;
  std::string line_buf_;        // the line being appended, reused across appends up to kKeptLineBytes
  static constexpr size_t kKeptLineBytes = 1024 * 1024;
  bool append_failed_ = false;  // a write failed: the file may end in part of a refused line
  bool sync_failed_ = false;    // an fdatasync failed: nothing written since can be trusted durable
  size_t max_line_bytes_;       // a longer line is refused before it is written
};

}  // namespace orvel
