// Offline verification of an op log file: how far it is a well-formed chained
// log. Read-only: it never creates, truncates, moves or syncs anything, so it
// can run beside a live node (a record being written shows as a torn tail).
//
// The record rules, checked on each complete line (the line format is in
// file_op_log.h), in this order:
//   0. the line holds at most kMaxLogLineBytes      -> LineTooLong
//      (log_scan_settings.h; such a line is never held in memory whole)
//   1. the line decodes as an OpEntry                -> Undecodable
//   2. format_version is 1                          -> UnsupportedVersion
//   3. parent is the entry_hash of the line before  -> ParentMismatch
//      (absent on line 0)
//   4. seq is the line number, from 0               -> SeqMismatch
// The first failure ends the scan. Signatures are not checked. The records
// are decoded and hashed on several cores (parallel_log_scan.h); the answer
// is the one a scan of one record after another gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "oplog/content_hash.h"
#include "oplog/log_scan_settings.h"
#include "oplog/op_log_store.h"

namespace orvel {

inline constexpr uint16_t kSupportedLogFormatVersion = 1;

// The first record that failed a rule; `record` is its position from 0.
struct LogVerifyError {
  enum class Kind { Undecodable, UnsupportedVersion, ParentMismatch, SeqMismatch, LineTooLong };
  Kind kind = Kind::Undecodable;
  uint64_t record = 0;
  std::string message;                  // Undecodable: the decoder's text
  uint16_t version = 0;                 // UnsupportedVersion
  std::optional<ContentHash> parent;    // ParentMismatch: the record's parent
  std::optional<ContentHash> expected;  // ParentMismatch: the hash of the record before
  uint64_t seq = 0;                     // SeqMismatch
  uint64_t offset = 0;                  // LineTooLong: file offset of the line's first byte
  uint64_t length = 0;                  // LineTooLong: its bytes without the line feed
  uint64_t limit = 0;                   // LineTooLong: the most a line may hold

  bool operator==(const LogVerifyError&) const = default;
};

// The display text:
//   "record 3 does not decode: expected value at line 1 column 1"
//   "record 3 uses unsupported format version 2; this build supports 1"
//   "record 3 names parent none but the record before it hashes to 1e-…"
//   "record at position 3 carries seq 7"
//   "record 3 is a line of 300000000 bytes at byte offset 4096, longer than the 268435456 bytes a log line may hold"
std::string log_verify_error_text(const LogVerifyError& e);

// The refusal of record `record`, a line of `length` bytes at `offset`, when a
// line may hold at most `limit`.
LogVerifyError line_too_long(uint64_t record, uint64_t offset, uint64_t length, uint64_t limit);

struct LogVerifyReport {
  uint64_t records = 0;                 // records that passed, from the start
  std::optional<ContentHash> head;      // entry_hash of the last that passed
  std::optional<LogVerifyError> refusal;
  // Bytes after the last line feed; 0 when the file ends with one, is empty,
  // or the scan stopped at a refusal. They are counted, never held whole.
  uint64_t tail_bytes = 0;
  uint64_t tail_offset = 0;  // where they begin (the end of the last line feed)
};

// Scans the whole file. Only a failure to open or read it is an error (Io);
// a path that is not a regular file (a directory, a named pipe, a device) is
// an InvalidInput error, found without waiting on it: the file is opened
// non-blocking and looked at before anything is read.
Result<LogVerifyReport, OpLogError> verify_log_file(const std::string& path, FileSystem& fs = real_file_system(),
                                                    const LogScanSettings& settings = {});

// The same scan on the calling thread, one record after another: the
// reference the parallel scan is held to.
Result<LogVerifyReport, OpLogError> verify_log_file_serially(const std::string& path,
                                                             FileSystem& fs = real_file_system(),
                                                             size_t max_line_bytes = kMaxLogLineBytes);

}  // namespace orvel
