// Keeping a served repository's objects in one pack with a reachability
// bitmap, so that a clone or fetch copies what is stored instead of
// compressing afresh.
//
// git keeps a small push's objects loose (receive.unpackLimit, 100 objects),
// and a push of any size as a pack of its own. Serving a clone from loose
// objects, or from many packs, makes every clone inflate, search for deltas
// and deflate the whole history again: CPU that a crowd of clients asking
// for clones can keep busy for minutes. From one pack with a bitmap, git
// counts the objects from the bitmap and sends the stored pack as it is.
//
// The repack is git's own, run in the repository:
//
//   git repack -d --cruft -b -q
//
// `--cruft` moves unreachable objects into a cruft pack instead of dropping
// them, so the objects of a push whose refs are not updated yet (moved out
// of its quarantine, its hook still running) are never lost; reused deltas
// keep the work near the pushed objects' size. It runs only when the
// repository has loose objects or more than one pack besides its cruft pack.
#pragma once

#include <string>

#include "common/result.h"

namespace orvel {

// Whether `repo_dir` (a bare repository) holds loose objects or more than
// one pack other than a cruft pack.
bool needs_repack(const std::string& repo_dir);

// Runs the repack above in `repo_dir` when needs_repack; git's trimmed
// standard error, or "git repack exited with {}", when it fails.
Status<std::string> keep_objects_packed(const std::string& repo_dir);

}  // namespace orvel
