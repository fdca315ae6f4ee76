/*
 * Turns the result of checking a log file into one success line or one error text. run_verify_log
 * first looks at the path with stat, then has verify_log_file scan it, and reports the first of
 * these that applies: a path fault, a failed scan, a refused record, an unterminated tail. The
 * success line is printed only when none does.
 */
#include "node/startup/verify_log_command.h"

#include <sys/stat.h>

#include <cerrno>

#include "oplog/file_op_log.h"
#include "oplog/log_verify.h"

namespace orvel {

namespace {

constexpr const char* kWhereTheLogIs = "a node keeps its log at <repo-root>/.orvel/ops.jsonl";

// What a path that is not a regular file is, in the operator's words.
const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Why the path cannot be verified before anything is opened, or nothing.
// Looked at with stat, so a named pipe is refused without being opened;
// verify_log_file looks again at what it opened.
std::optional<std::string> path_fault(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the texts below may call library code that changes errno.
    const int e = errno;
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    if (e == ENOENT || e == ENOTDIR)
      return "the file does not exist; give the path of an op log file (" + std::string(kWhereTheLogIs) + ")";
    std::string text = IoError::from_errno(e).text();
    if (e == EACCES) text += "; run it as a user who may read the file";
    return text;
  }
  // stat follows symbolic links, so a link to a regular log file passes.
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode))
    return "it is a directory, not an op log file; give the path of the log file itself (" +
           std::string(kWhereTheLogIs) + ")";
  return "it is " + std::string(file_kind(st.st_mode)) +
         ", not a regular file; --verify-log reads only a log file at rest (copy the log into a file and verify the copy)";
}

// An InvalidInput error without an OS code is taken to mean that the opened file was not regular,
// which can happen when the path changes after path_fault looked at it. With an OS code it is
// reported as a failed read like other I/O errors.
std::string scan_failure_text(const OpLogError& e) {
  if (e.kind == OpLogError::Kind::Io && e.io.kind == IoError::Kind::InvalidInput && e.io.os_code == 0)
    return "it is not a regular file; --verify-log reads only a log file at rest";
  if (e.kind == OpLogError::Kind::Io) return "reading it failed: " + e.io.text();
  return e.debug();
}

}  // namespace

Status<std::string> run_verify_log(const std::string& log_path, std::ostream& out, FileSystem& fs) {
  if (std::optional<std::string> fault = path_fault(log_path)) return Err("could not verify " + log_path + ": " + *fault);
  Result<LogVerifyReport, OpLogError> report = verify_log_file(log_path, fs);
  if (!report) return Err("could not verify " + log_path + ": " + scan_failure_text(report.error()));
  // Checked before the tail, so a log with both a refused record and an unterminated tail is
  // reported by the record.
  if (report->refusal)
    return Err("op log refused at record " + std::to_string(report->refusal->record) + ": " +
               log_verify_error_text(*report->refusal));
  // A tail is an error here even when the whole records before it verify: 3 good records ending at
  // byte 4096 plus 57 stray bytes still fail.
  if (report->tail_bytes > 0)
    return Err("op log has an unterminated " + std::to_string(report->tail_bytes) + "-byte tail at byte offset " +
               std::to_string(report->tail_offset) +
               "; backups and restores require a complete record boundary; the node's next start moves it aside "
               "to " + torn_tail_path(log_path, report->tail_offset) +
               " as a torn tail (never acknowledged) and cuts the log to its " + std::to_string(report->records) +
               " whole records");
  // An empty log has no head and counts as verified, giving "verified 0 op-log records through
  // empty".
  out << "verified " << report->records << " op-log records through "
      << (report->head ? digest_text(*report->head) : std::string("empty")) << "\n";
  out.flush();
  return Ok{};
}

}  // namespace orvel
