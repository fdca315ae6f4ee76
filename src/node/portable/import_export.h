// import_export: `--import <export-dir> <repo-root>` rebuilds a node's root
// from an export directory (export_manifest.h).
//
// Order, the first failure ending the import with its message:
//   1. verify_export of the directory (its message, word for word)
//   2. manifest.json read and parsed again, its rows taken
//   3. no log at <root>/.orvel/ops.jsonl
//        "{} already holds a log: import into a fresh root, or move the existing log aside first,
//         because nothing here overwrites one"   (with <root>/.orvel)
//   4. nothing at <root>/<name> for any row   "{} already exists: import into a fresh root"
//   5. <root>/.orvel is made                  "create {}: {}"
//   6. the log is copied                      "copy {} to {}: {}"
//   7. node.fingerprint and refs.snapshot are copied when the export has them
//      (replacing files of those names)
//   8. each row, in name order: `git clone --bare` of its bundle (then its
//      "origin" remote removed), or `git init --bare` when it has none
// Nothing is written before every refusal above has passed. The log is created
// exclusively and must be byte for byte the log that step 1 verified; each
// repository directory is created exclusively before git fills it, so an
// import never replaces a node's log or a repository that appeared meanwhile.
// A failure from step 5 on removes what this import made and puts back the
// fingerprint and snapshot it replaced, so the root is left as it was.
//
// The import writes no node key, no git configuration and no pre-receive
// hook: the next serving start adopts every bare repository under the root
// and writes both; the operator restores the node key that the copied
// node.fingerprint pins (docs/runbook-restore.md).
#pragma once

#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_summary.h"
#include "node/portable/progress_reporter.h"

namespace orvel {

struct ImportOptions {
  FileSystem* fs = &real_file_system();
  ProgressReporter* progress = nullptr;  // "{} log records scanned", "{} of {} repositories restored"
};

// The ExportSummary of the verification in step 1.
Result<ExportSummary, std::string> import_export(const std::string& export_dir, const std::string& repo_root,
                                                 const ImportOptions& options = {});

}  // namespace orvel
