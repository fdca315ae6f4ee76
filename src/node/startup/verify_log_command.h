// `orvel-node --verify-log <op-log>`: checks a log file offline, read-only;
// nothing is created, repaired or synced.
//
// Success prints one line into the operator's log (standard error):
//   "verified 3 op-log records through 1e-…"   ("empty" in place of the head
//                                               for an empty log)
// Failures are the messages the caller prints after "orvel-node: ":
//   "could not verify ops.jsonl: Io(Os { code: 2, kind: NotFound, ... })"
//   "op log refused at record 2: record at position 2 carries seq 7"
//   "op log has an unterminated 57-byte tail; backups and restores require a complete record boundary"
#pragma once

#include <ostream>
#include <string>

#include "common/file_system.h"
#include "common/result.h"

namespace orvel {

Status<std::string> run_verify_log(const std::string& log_path, std::ostream& out,
                                   FileSystem& fs = real_file_system());

}  // namespace orvel
