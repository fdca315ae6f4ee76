// Offline verification of an op log file: how far it is a well-formed chained
// log. Read-only: it never creates, truncates, moves or syncs anything, so it
// can run beside a live node (a record being written shows as a torn tail).
//
// The record rules, checked on each complete line (the line format is in
// file_op_log.h), in this order:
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
  enum class Kind { Undecodable, UnsupportedVersion, ParentMismatch, SeqMismatch };
  Kind kind = Kind::Undecodable;
  uint64_t record = 0;
  std::string message;                  // Undecodable: the decoder's text
  uint16_t version = 0;                 // UnsupportedVersion
  std::optional<ContentHash> parent;    // ParentMismatch: the record's parent
  std::optional<ContentHash> expected;  // ParentMismatch: the hash of the record before
  uint64_t seq = 0;                     // SeqMismatch

  bool operator==(const LogVerifyError&) const = default;
};

// The display text:
//   "record 3 does not decode: expected value at line 1 column 1"
//   "record 3 uses unsupported format version 2; this build supports 1"
//   "record 3 names parent none but the record before it hashes to 1e-…"
//   "record at position 3 carries seq 7"
std::string log_verify_error_text(const LogVerifyError& e);

struct LogVerifyReport {
  uint64_t records = 0;                 // records that passed, from the start
  std::optional<ContentHash> head;      // entry_hash of the last that passed
  std::optional<LogVerifyError> refusal;
  // Bytes after the last line feed; 0 when the file ends with one, is empty,
  // or the scan stopped at a refusal.
  uint64_t tail_bytes = 0;
};

// Scans the whole file. Only a failure to open or read it is an error (Io).
Result<LogVerifyReport, OpLogError> verify_log_file(const std::string& path, FileSystem& fs = real_file_system(),
                                                    const LogScanSettings& settings = {});

// The same scan on the calling thread, one record after another: the
// reference the parallel scan is held to.
Result<LogVerifyReport, OpLogError> verify_log_file_serially(const std::string& path,
                                                             FileSystem& fs = real_file_system());

}  // namespace orvel
