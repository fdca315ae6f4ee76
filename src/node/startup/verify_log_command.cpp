#include "node/startup/verify_log_command.h"

#include "oplog/log_verify.h"

namespace orvel {

Status<std::string> run_verify_log(const std::string& log_path, std::ostream& out, FileSystem& fs) {
  Result<LogVerifyReport, OpLogError> report = verify_log_file(log_path, fs);
  if (!report) return Err("could not verify " + log_path + ": " + report.error().debug());
  if (report->refusal)
    return Err("op log refused at record " + std::to_string(report->refusal->record) + ": " +
               log_verify_error_text(*report->refusal));
  if (report->tail_bytes > 0)
    return Err("op log has an unterminated " + std::to_string(report->tail_bytes) +
               "-byte tail; backups and restores require a complete record boundary");
  out << "verified " << report->records << " op-log records through "
      << (report->head ? digest_text(*report->head) : std::string("empty")) << "\n";
  out.flush();
  return Ok{};
}

}  // namespace orvel
