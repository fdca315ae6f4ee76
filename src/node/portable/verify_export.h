// verify_export: whether an export directory (export_manifest.h) is complete
// and consistent. It changes nothing in the directory. Every file it reads is
// opened as open_export_file (export_files.h) says: a regular file reached
// without a symbolic link, never a FIFO it would wait on, within its bound
// (manifest.json 64 MiB, node.fingerprint 4 KiB, refs.snapshot the largest
// log record), and read from that one descriptor. The checks, the first
// failure ending them:
//   1. manifest.json is readable      "{}: no manifest.json ({})", or open_export_file's refusal
//   2. and parses                     "manifest.json does not parse: {}"
//   3. format_version is 1            "export format_version is {}, this build reads 1" ("absent" for
//                                     anything but a non-negative integer)
//   4. ops.jsonl is a regular file    "export holds no ops.jsonl" (missing, or a directory),
//                                     or open_export_file's refusal
//   5. the log scans whole            (export_log.h)
//   6. records agrees                 "manifest claims {} records, the log verifies {}"
//   7. head agrees                    "manifest claims head {}, the log ends at {}" ("nothing": empty log)
//   8. the rows parse                 (export_manifest.h)
//      and each row's head is a ref name (parse_manifest_heads, export_manifest.h)
//   9. the log folds                  (export_log.h)
//  10. every repository the log names has a row
//                                     "the log names {} refs for {}, which the manifest does not list"
//  11. per row, in name order: a row without a bundle names no logged ref
//                                     "the log names {} refs for {}, which the export carries no bundle for"
//      the bundle is there            "{}: the manifest names a bundle that is not here"
//                                     (or open_export_file's refusal)
//      git lists each ref once        "{}: the bundle lists {} twice, which git cannot restore"
//      it carries every logged ref    "{}: the log names {} at {}, the bundle does not carry it"
//      at the logged object id        "{}: the log has {} at {}, the bundle has it at {}"
//      Refs a bundle carries that the log does not name are counted ahead of
//      the log; an import leaves them out.
//  12. node.fingerprint and refs.snapshot, when present, pass open_export_file
//  13. no file is a secret            "{} is a secret and an export must not carry one"
//      and repos/ holds nothing but the manifest's bundles (and directories on their paths)
//                                     "{} is not part of this export: repos/ holds only the bundles its manifest
//                                      names; export the node again"
// Manifest values in messages are written as compact JSON ("null" when absent).
#pragma once

#include <map>
#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_files.h"
#include "node/portable/export_log.h"
#include "node/portable/export_manifest.h"
#include "node/portable/export_summary.h"
#include "node/portable/progress_reporter.h"

namespace orvel {

// What a verification established about an export's log.
struct VerifiedLog {
  CopiedBytes content;  // the bytes read and their digest
  LogScan scan;
  LogRefs refs;
};

// Where a verification copies what it checked, so its caller acts on exactly
// those bytes (both directories exist, are empty and belong to the caller):
// ops.jsonl, node.fingerprint and refs.snapshot go into `files_dir` under
// their own names, and each bundle into `bundles_dir` as "{n}.bundle", n
// counting the rows with a bundle from 0. The bundle's heads are read from
// the copy.
struct ExportCopyTarget {
  std::string files_dir;
  std::string bundles_dir;
};

// What a verification established about the whole export (on success).
struct VerifiedExport {
  ManifestRows rows;
  ManifestHeads heads;                              // the ref each row's HEAD names, where recorded
  LogRefs refs;                                     // the refs the log names
  std::map<std::string, RefMap> bundle_heads;       // per row with a bundle
  std::map<std::string, std::string> bundle_copies; // per row with a bundle, with a copy target
  bool fingerprint = false;                         // the export holds node.fingerprint
  bool snapshot = false;                            // the export holds refs.snapshot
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
  // Copies of what was checked (see ExportCopyTarget); none when null.
  const ExportCopyTarget* copy_to = nullptr;
  // Receives the rows, refs and bundles (on success).
  VerifiedExport* verified = nullptr;
  FileSystem* fs = &real_file_system();
  ProgressReporter* progress = nullptr;
};

Result<ExportSummary, std::string> verify_export(const std::string& export_dir,
                                                 const VerifyExportOptions& options = {});

}  // namespace orvel
