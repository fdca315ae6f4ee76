// The receive-packs running in given repositories, as /proc shows them: what
// the start waits for before it settles a cut-off push, and the only
// processes that can own a push's quarantine (push_quarantine.h).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace orvel {

// The real path of a directory, or itself when it has none.
std::string real_dir(const std::string& path);

// Every process this one may inspect whose working directory is one of
// `dirs` (real paths) and that runs receive-pack, held by a pidfd opened
// before it was checked (so the process checked is the one held), with its
// pid. git enters the repository it serves, so its receive-pack's working
// directory is the repository.
std::vector<std::pair<pid_t, UniqueFd>> receive_packs_running(const std::set<std::string>& dirs);

}  // namespace orvel
