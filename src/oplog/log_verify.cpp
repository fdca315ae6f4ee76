#include "oplog/log_verify.h"

#include <fcntl.h>

#include "oplog/log_line_reader.h"
#include "oplog/log_record_check.h"
#include "oplog/parallel_log_scan.h"

namespace orvel {

namespace {

std::string hash_or_none(const std::optional<ContentHash>& h) { return h ? digest_text(*h) : "none"; }

}  // namespace

std::string log_verify_error_text(const LogVerifyError& e) {
  const std::string record = std::to_string(e.record);
  switch (e.kind) {
    case LogVerifyError::Kind::Undecodable:
      return "record " + record + " does not decode: " + e.message;
    case LogVerifyError::Kind::UnsupportedVersion:
      return "record " + record + " uses unsupported format version " + std::to_string(e.version) +
             "; this build supports " + std::to_string(kSupportedLogFormatVersion);
    case LogVerifyError::Kind::ParentMismatch:
      return "record " + record + " names parent " + hash_or_none(e.parent) +
             " but the record before it hashes to " + hash_or_none(e.expected);
    case LogVerifyError::Kind::SeqMismatch:
      return "record at position " + record + " carries seq " + std::to_string(e.seq);
  }
  return {};
}

Result<LogVerifyReport, OpLogError> verify_log_file(const std::string& path, FileSystem& fs,
                                                    const LogScanSettings& settings) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY, 0);
  if (!file) return Err(OpLogError::from_io(std::move(file.error())));
  Result<LogScanOutcome, IoError> scan = scan_log_parallel(fs, file->fd(), RecordRuleOrder::ParentBeforeSeq, settings);
  if (!scan) return Err(OpLogError::from_io(std::move(scan.error())));
  return std::move(scan->report);
}

Result<LogVerifyReport, OpLogError> verify_log_file_serially(const std::string& path, FileSystem& fs) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY, 0);
  if (!file) return Err(OpLogError::from_io(std::move(file.error())));
  LogLineReader lines(fs, file->fd());
  LogRecordChecker checker(RecordRuleOrder::ParentBeforeSeq);
  LogVerifyReport report;
  while (true) {
    Result<std::optional<std::string_view>, IoError> line = lines.next_line();
    if (!line) return Err(OpLogError::from_io(std::move(line.error())));
    if (!*line) break;
    if (Status<LogVerifyError> s = checker.check_next(**line); !s) {
      report.refusal = std::move(s.error());
      break;
    }
  }
  report.records = checker.records();
  report.head = checker.take_head();
  if (!report.refusal) report.tail_bytes = lines.tail().size();
  return report;
}

}  // namespace orvel
