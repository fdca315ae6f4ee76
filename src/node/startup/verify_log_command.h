// `orvel-node --verify-log <op-log>`: checks a log file offline, read-only;
// nothing is created, repaired or synced.
//
// Success prints one line into the operator's log (standard error):
//   "verified 3 op-log records through 1e-…"   ("empty" in place of the head
//                                               for an empty log)
// Failures are the messages the caller prints after "orvel-node: " (exit
// status 1):
//   "could not verify ops.jsonl: the file does not exist; give the path of an op log file (a node keeps ...)"
//   "could not verify repos: it is a directory, not an op log file; give the path of the log file itself (...)"
//   "could not verify fifo: it is a named pipe, not a regular file; --verify-log reads only a log file at rest (...)"
//   "could not verify ops.jsonl: reading it failed: Input/output error (os error 5)"
//   "op log refused at record 2: record at position 2 carries seq 7"
//   "op log refused at record 2: record 2 is a line of 20971520 bytes at byte offset 2731, longer than ..."
//   "op log has an unterminated 57-byte tail at byte offset 4096; backups and restores require a complete
//    record boundary; the node's next start moves it aside to ops.jsonl.torn-4096 as a torn tail (never
//    acknowledged) and cuts the log to its 3 whole records"
// What it holds is bounded by the longest line a log holds, whatever the
// file holds (log_scan_settings.h); a path that is not a regular file is
// refused without being read, a named pipe without being opened.
#pragma once

#include <ostream>
#include <string>

#include "common/file_system.h"
#include "common/result.h"

namespace orvel {

Status<std::string> run_verify_log(const std::string& log_path, std::ostream& out,
                                   FileSystem& fs = real_file_system());

}  // namespace orvel
