// export_node: `--export <repo-root> <export-dir>` writes what a node needs to
// be rebuilt elsewhere into a new directory (layout in export_manifest.h) and
// ends by checking what it wrote with verify_export.
//
// Order of the checks, the first failure ending the export with its message:
//   1. <root>/.orvel/ops.jsonl is a regular file
//        "{} holds no op log at .orvel/ops.jsonl; a node started without --keys-file runs no sequencer and writes none"
//   2. nothing is at the export directory once what killed runs of this
//      export left is cleared (below)
//        "{} already exists; an export writes a new directory rather than into one"
//      or, when it is the placeholder of an export to the same path still running,
//        "{} is being written by another export, which holds {}; wait for it to end, or end it and run this again"
//      (the second path that export's marker); of two runs at once, the one
//      that finds the other's placeholder at the path is refused this way
//   3. one pass over the live log: its records, head and refs (export_log.h)
//   4. the directory could be made  "create {}: {}" (quoted path, I/O error)
//   5. the log's bytes, node.fingerprint and refs.snapshot are copied
//                                   "copy {} to {}: {}"
//   6. each repository under the root (scan_repos) with refs is bundled, and
//      the ref each one's HEAD names is recorded in its row (export_manifest.h)
//        "{repo}: HEAD leads through 5 symbolic refs, more than git follows; ..."
//   7. manifest.json                "write manifest: {}"
//   8. verify_export of the result, reporting the final paths
//
// The export is built in a hidden sibling while an empty directory holds the
// final name, so no other writer can take it; both are named by a marker
// this run holds locked from the moment it exists (export_staging.h). The
// pass of step 3 copies the bytes it reads into the sibling as it checks
// them, so the exported log is exactly the log that was checked, read once.
// Every file is synced, and only a directory that passed the final check is
// renamed into place. Any failure, a refused log included, removes what the
// export made (parents it created too), so a directory at the final name is
// either absent, empty (the process was killed) or complete and verified.
//
// A killed export does not stop the same command from running again: the
// rerun finds the killed run's marker unlocked, removes its sibling, its hold
// and the empty placeholder the marker records, and then claims the path as
// its own. Nothing that no such marker proves is touched: an empty directory
// the operator made, or a directory that merely looks like a sibling, is
// left and, at the final name, refused as in step 2. A killed export's
// placeholder holds no manifest, so verify_export refuses it.
//
// The live log is read, never changed, and no lock is taken on the root: the export may
// run beside a serving node; records appended after the pass are left for
// the next export.
#pragma once

#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_summary.h"
#include "node/portable/progress_reporter.h"

namespace orvel {

struct ExportOptions {
  FileSystem* fs = &real_file_system();
  ProgressReporter* progress = nullptr;  // "{} log records scanned", "{} of {} repositories bundled"
};

Result<ExportSummary, std::string> export_node(const std::string& repo_root, const std::string& export_dir,
                                               const ExportOptions& options = {});

}  // namespace orvel
