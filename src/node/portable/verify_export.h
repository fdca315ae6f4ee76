// verify_export: whether an export directory (export_manifest.h) is complete
// and consistent. It changes nothing in the directory. The checks, the first
// failure ending them:
//   1. manifest.json is readable      "{}: no manifest.json ({})"
//   2. and parses                     "manifest.json does not parse: {}"
//   3. format_version is 1            "export format_version is {}, this build reads 1" ("absent" for
//                                     anything but a non-negative integer)
//   4. ops.jsonl is a regular file    "export holds no ops.jsonl"
//   5. the log scans whole            (export_log.h)
//   6. records agrees                 "manifest claims {} records, the log verifies {}"
//   7. head agrees                    "manifest claims head {}, the log ends at {}" ("nothing": empty log)
//   8. the rows parse                 (export_manifest.h)
//   9. the log folds                  (export_log.h)
//  10. every repository the log names has a row
//                                     "the log names {} refs for {}, which the manifest does not list"
//  11. per row, in name order: a row without a bundle names no logged ref
//                                     "the log names {} refs for {}, which the export carries no bundle for"
//      the bundle is there            "{}: the manifest names a bundle that is not here"
//      it carries every logged ref    "{}: the log names {} at {}, the bundle does not carry it"
//      at the logged object id        "{}: the log has {} at {}, the bundle has it at {}"
//  12. no file is a secret            "{} is a secret and an export must not carry one"
// Manifest values in messages are written as compact JSON ("null" when absent).
#pragma once

#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_files.h"
#include "node/portable/export_log.h"
#include "node/portable/export_summary.h"
#include "node/portable/progress_reporter.h"

namespace orvel {

// What a verification established about an export's log.
struct VerifiedLog {
  CopiedBytes content;  // the bytes read and their digest
  LogScan scan;
  LogRefs refs;
};

struct VerifyExportOptions {
  // The directory as messages name it (the export verifies its work in a
  // temporary sibling but reports the final path); the directory itself when empty.
  std::string shown_dir;
  // A log verified earlier: when the export's ops.jsonl has exactly the same
  // length and BLAKE3 digest, its verdict stands and the log is not scanned again.
  const VerifiedLog* known_log = nullptr;
  // Receives what this verification established about the log (on success).
  VerifiedLog* verified_log = nullptr;
  FileSystem* fs = &real_file_system();
  ProgressReporter* progress = nullptr;
};

Result<ExportSummary, std::string> verify_export(const std::string& export_dir,
                                                 const VerifyExportOptions& options = {});

}  // namespace orvel
