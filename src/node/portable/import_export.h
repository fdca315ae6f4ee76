// import_export: `--import <export-dir> <repo-root>` rebuilds a node's root
// from an export directory (export_manifest.h).
//
// Order, the first failure ending the import with its message:
//   1. verify_export of the directory (its message, word for word); what it
//      checked is copied into the import's staging directory as it is read,
//      and everything after works on those copies only: the log, the
//      fingerprint and the snapshot, each bundle, and the manifest's rows
//   2. no log at <root>/.orvel/ops.jsonl
//        "{} already holds a log: import into a fresh root, or move the existing log aside first,
//         because nothing here overwrites one"   (with <root>/.orvel)
//   3. nothing at <root>/<name> for any row   "{} already exists: import into a fresh root"
//   4. each row, in name order, is built in the staging directory: a bundle
//      row by `git clone --mirror` of the bundle's copy (its "origin" remote
//      removed and every ref the log does not name for it deleted, so the
//      repository holds exactly the log's refs, which is checked), a row
//      without a bundle by `git init --bare`; then HEAD is pointed at the
//      ref the row records (`git symbolic-ref`), as it stands: a branch the
//      log does not hold, or an unborn one, is never swapped for another
//   5. the staging directory is synced and put in place whole (below)
//
// Where the root is built (import_staging.h names the places and the marker
// that proves each staging area the import's own):
//   - a root that does not exist: the whole root is built in a hidden
//     sibling and renamed to the root's name only when complete, so a kill
//     at any step leaves no root at all;
//   - a root that is an empty directory (a new volume's mount point, say):
//     the root is built inside it, on its own file system, and its entries
//     are then moved into the root one by one, ".orvel" (with the log) last;
//     the directory itself is never renamed or replaced, so its mode, owner
//     and mount stay. A read-only directory is refused
//       "{root} is on a read-only file system: import into a root the node can write";
//   - a root that exists with content: the import takes the root's
//     single-writer lock (refused while a node or another import holds it),
//     builds below "<root>/.orvel", which no node adopts, and then moves the
//     repositories, the fingerprint and the snapshot into the root and links
//     the log last.
// The moves are journaled first. Before it starts, an import clears what a
// dead import into the same root left before it placed anything, or after it
// finished, and carries on one that was cut off while it placed its entries
// (the same export: its log's head and length must match); it refuses while
// another import into the root runs:
//   "{staging}: another import into {root} is running"
//   "{staging}: an import of another export into {root} was cut off while it moved repositories into place;
//    run --import again with that export, whose log ends at {head}"   (or "whose log is empty")
// A serving start refuses a root while an
// import into it runs or was cut off (import_cut_off_in).
// A failure removes everything the import made; a repository or log that
// appeared meanwhile is never replaced (every move refuses an existing name).
//
// The import writes no node key, no git configuration and no pre-receive
// hook: the next serving start adopts every bare repository under the root
// and writes both; the operator restores the node key that the copied
// node.fingerprint pins (docs/runbook-restore.md).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/file_system.h"
#include "common/result.h"
#include "node/portable/export_summary.h"
#include "node/portable/progress_reporter.h"

namespace orvel {

// Takes the single-writer lock of the data directory `<root>/.orvel` (making
// it when missing); the lock is held while the returned object lives. The
// error is the whole message ("... is in use by another running orvel-node ...").
using ImportRootLock = std::function<Result<std::shared_ptr<void>, std::string>(const std::string& data_dir)>;

struct ImportOptions {
  FileSystem* fs = &real_file_system();
  ProgressReporter* progress = nullptr;  // "{} log records scanned", "{} of {} repositories restored"
  ImportRootLock lock_root;              // none: no lock is taken
};

// The ExportSummary of the verification in step 1.
Result<ExportSummary, std::string> import_export(const std::string& export_dir, const std::string& repo_root,
                                                 const ImportOptions& options = {});

}  // namespace orvel
