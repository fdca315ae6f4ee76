// Quarantines of pushes that never finished.
//
// While receive-pack takes a push it keeps the pushed objects in a
// quarantine directory inside the repository's objects directory
// ("objects/tmp_objdir-incoming-XXXXXX"; git before 2.35 named it
// "objects/incoming-XXXXXX") and moves them into the repository only once
// every ref update is accepted. A push cut off by the end of the node (a
// crash, SIGKILL) leaves that directory behind for good; each start removes
// those of every repository it adopts.
//
// A quarantine that a running process still names as its object directory
// (GIT_QUARANTINE_PATH or GIT_OBJECT_DIRECTORY in its environment: the
// unpacker, the pre-receive hook of a push over ssh that is waiting for the
// node) belongs to a live push and is left alone.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// Removes the abandoned quarantines of the repository at `repo_path`; gives
// the paths removed, relative to the repository ("objects/incoming-ab12cd").
// A directory that cannot be removed is left, silently: the next start tries
// again.
std::vector<std::string> remove_abandoned_quarantines(const std::string& repo_path);

}  // namespace orvel
