// The op log as the offline modes read it: read-only (nothing created, cut,
// repaired or synced, so it may run beside a serving node), front to back in
// one pass, with the record checks of `--verify-log` and, on request, the fold
// of every record into a fresh view to learn the refs the log names.
//
// The chain of entry hashes is checked; the authors' signatures are not: an
// export, its check and an import vouch for the log's integrity as a chain,
// not for who signed each op (the serving node checks signatures on admission).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_files.h"
#include "node/portable/progress_reporter.h"
#include "oplog/content_hash.h"
#include "oplog/log_record_check.h"
#include "oplog/log_scan_settings.h"
#include "oplog/log_verify.h"
#include "oplog/op_log_store.h"

namespace orvel {

// Ref name -> git object id in plain lower-case hex, ordered by the bytes of the names.
using RefMap = std::map<std::string, std::string>;
// The refs a log names: repository name (the ref key's text before its first
// ':', ".git" kept) -> its refs.
using LogRefs = std::map<std::string, RefMap>;

struct LogPassOptions {
  RecordRuleOrder order = RecordRuleOrder::ParentBeforeSeq;
  bool fold = false;
  ProgressReporter* progress = nullptr;  // "{} log records scanned" lines
  // When open: every byte read is also written here, so a copy holds exactly
  // the bytes the pass checked. A write failure stops the copy, not the pass.
  int copy_to_fd = -1;
  // When open: the log is read from this descriptor, from its current
  // position, in place of opening the path (which then only names it).
  int read_fd = -1;
  LogScanSettings scan;  // the records are decoded on several cores
};

// Everything one pass learned. The scan stops at the first failing record;
// the fold stops at its first failure, while the scan goes on.
struct LogPass {
  std::optional<OpLogError> io;           // the file could not be opened or read
  std::optional<LogVerifyError> refusal;  // the first record that failed a check
  uint64_t records = 0;                   // records that passed
  std::optional<ContentHash> head;        // entry hash of the last that passed
  uint64_t tail_bytes = 0;                // bytes after the last line feed (0 after a refusal)
  CopiedBytes content;                    // every byte read, and their BLAKE3 digest
  std::optional<IoError> copy_error;      // the first failed write to `copy_to_fd`
  // With `fold`: the refs, or "fold log: {view error debug form}", "view ref
  // key `{}` names no repository", "view ref `{}` does not hold a git oid".
  Result<LogRefs, std::string> refs = LogRefs{};
};

LogPass read_log_for_export(const std::string& path, FileSystem& fs, const LogPassOptions& options);

struct LogScan {
  uint64_t records = 0;
  std::optional<std::string> head;  // digest text; none for an empty log
  bool operator==(const LogScan&) const = default;
};

// The scan's verdict as the offline modes print it, `shown_path` naming the log:
//   "{}: {op-log error debug form}"                       unreadable
//   "{}: op log refused at record {}: {}"                 a record failed
//   "{}: op log has an unterminated {}-byte tail; an export needs a complete record boundary"
Result<LogScan, std::string> log_scan_outcome(const LogPass& pass, const std::string& shown_path);

// `verify_log_file` of the log, as log_scan_outcome puts it.
Result<LogScan, std::string> scan_log_for_export(const std::string& log_path, FileSystem& fs = real_file_system());

// The refs of the log's complete records, read as the store's open reads
// them but without changing the file; a trailing fragment is ignored.
// Failures: "open log: {op-log error debug form}" and the fold's texts above.
Result<LogRefs, std::string> fold_log_refs(const std::string& log_path, FileSystem& fs = real_file_system());

}  // namespace orvel
