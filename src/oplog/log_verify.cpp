/*
 * Verifies a log file and words the refusals. Both entry points open the file through
 * open_regular_file and test records under ParentBeforeSeq; one hands the descriptor to the
 * parallel scan, the other loops over LogLineReader and LogRecordChecker on the calling thread. A
 * record that breaks a rule becomes a refusal inside the report, while a failed open or read is
 * returned as an OpLogError.
 */
#include "oplog/log_verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "oplog/log_line_reader.h"
#include "oplog/log_record_check.h"
#include "oplog/parallel_log_scan.h"

namespace orvel {

namespace {

// The first record has no predecessor, so an absent hash is an ordinary value here.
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
    case LogVerifyError::Kind::LineTooLong:
      return "record " + record + " is a line of " + std::to_string(e.length) + " bytes at byte offset " +
             std::to_string(e.offset) + ", longer than the " + std::to_string(e.limit) +
             " bytes a log line may hold";
  }
  // Reached only by a kind with no case above, which gets an empty text.
  return {};
}

LogVerifyError line_too_long(uint64_t record, uint64_t offset, uint64_t length, uint64_t limit) {
  LogVerifyError e;
  e.kind = LogVerifyError::Kind::LineTooLong;
  e.record = record;
  e.offset = offset;
  e.length = length;
  e.limit = limit;
  return e;
}

namespace {

// Opens without waiting on what is not a file: O_NONBLOCK makes the open of a
// named pipe with no writer return at once, and the file is looked at before
// anything is read from it.
Result<FileHandle, OpLogError> open_regular_file(const std::string& path, FileSystem& fs) {
  Result<FileHandle, IoError> file = fs.open_file(path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return Err(OpLogError::from_io(std::move(file.error())));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Err(OpLogError::from_io(IoError::from_errno(errno)));
  // Tests the opened descriptor rather than the path, so the file tested is the one read even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode))
    return Err(OpLogError::from_io(IoError::custom(IoError::Kind::InvalidInput, "not a regular file")));
  return std::move(*file);
}

}  // namespace

Result<LogVerifyReport, OpLogError> verify_log_file(const std::string& path, FileSystem& fs,
                                                    const LogScanSettings& settings) {
  Result<FileHandle, OpLogError> file = open_regular_file(path, fs);
  if (!file) return Err(std::move(file.error()));
  Result<LogScanOutcome, IoError> scan = scan_log_parallel(fs, file->fd(), RecordRuleOrder::ParentBeforeSeq, settings);
  if (!scan) return Err(OpLogError::from_io(std::move(scan.error())));
  return std::move(scan->report);
}

Result<LogVerifyReport, OpLogError> verify_log_file_serially(const std::string& path, FileSystem& fs,
                                                             size_t max_line_bytes) {
  Result<FileHandle, OpLogError> file = open_regular_file(path, fs);
  if (!file) return Err(std::move(file.error()));
  LogLineReader lines(fs, file->fd(), nullptr, max_line_bytes);
  LogRecordChecker checker(RecordRuleOrder::ParentBeforeSeq);
  LogVerifyReport report;
  while (true) {
    Result<std::optional<std::string_view>, IoError> line = lines.next_line();
    if (!line) return Err(OpLogError::from_io(std::move(line.error())));
    // Nothing means either the end of the whole lines or an over-long line; over_long tells the
    // two apart.
    if (!*line) {
      // The count of records that passed is also the index of the refused line: after records 0, 1
      // and 2 it is record 3.
      if (const std::optional<LogLineReader::OverLongLine>& o = lines.over_long())
        report.refusal = line_too_long(checker.records(), o->offset, o->length, max_line_bytes);
      break;
    }
    if (Status<LogVerifyError> s = checker.check_next(**line); !s) {
      report.refusal = std::move(s.error());
      break;
    }
  }
  // After a refusal the count and head still describe the records that passed before it.
  report.records = checker.records();
  report.head = checker.take_head();
  // After a refused record the buffer can still hold whole lines, which tail_bytes would count as
  // a tail. With the lines "bad" and "ok" buffered and the first one refused, it would give 3
  // bytes although the file ends in a line feed.
  if (!report.refusal) {
    report.tail_bytes = lines.tail_bytes();
    report.tail_offset = lines.tail_offset();
  }
  return report;
}

}  // namespace orvel
