// The hidden sibling an export is built in, and what a killed export left.
//
// An export to /backup/x is built in /backup/.x.export-{pid} and holds the
// final name with an empty directory of its own (export_node.h). The staging
// directory is made first and stays locked (flock on the directory, taken
// before the final name is made, released only by the process's end) for as
// long as the export runs; the kernel releases the lock of a killed one. So
// the siblings named ".x.export-{digits}" that are directories and whose
// lock can be taken are staging directories of exports that did not finish,
// and an empty directory at /backup/x beside such a sibling is the
// placeholder one of them made.
//
//   Result<StagingLock, IoError> lock = lock_staging_dir(staging);
//   CutExports cut = clear_cut_exports("/backup", "x", staging);
//   // cut.running: another export of /backup/x runs; nothing was removed
//   // cut.cleared: stale staging directories removed
//
// Nothing else is touched: not a file or link of that name, not a directory
// of any other name, not a staging directory an export still holds.
#pragma once

#include <cstdint>
#include <string>

#include "common/io_error.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace orvel {

// "{parent}/.{name}.export-{pid}".
std::string export_staging_path(const std::string& parent, const std::string& name, long pid);

// The staging directory open and exclusively locked (close-on-exec, so no
// child process keeps the lock). Fails when it cannot be opened or locked,
// or when it was removed between its creation and the lock (ENOENT).
Result<UniqueFd, IoError> lock_staging_dir(const std::string& dir);

struct CutExports {
  uint64_t cleared = 0;  // stale staging directories removed
  bool running = false;  // another export of the same name holds its staging directory
};

// The staging directories of `parent`/`name` other than `own`: when none is
// held by a running export, every stale one is removed; when one is held,
// none is (two runs at once both see the other running, so a killed one's
// placeholder keeps its proof for the run after them).
CutExports clear_cut_exports(const std::string& parent, const std::string& name, const std::string& own);

// Whether `path` is a directory (not a link to one) with no entry.
bool is_empty_directory(const std::string& path);

}  // namespace orvel
