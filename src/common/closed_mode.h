// What the node keeps for itself is closed to every other user of the
// machine: its root, `.orvel`, every repository directory (mode 0700) and
// the op log (mode 0600). Git over HTTP and ssh runs as the node's own user,
// so closing costs it nothing; a CI job, which runs as another user under a
// root node, reaches none of it.
//
//   close_to_others("/srv/repos")  // drwxr-xr-x -> drwx------
#pragma once

#include <string>

#include "common/io_error.h"
#include "common/result.h"

namespace orvel {

// Clears the group and other bits of `path`'s mode, following no link at
// its last component (a link is left as it is). A missing path is success,
// and so is a path a node not run as root does not own (its owner decides;
// such a node's jobs run as the node's own user anyway).
Status<IoError> close_to_others(const std::string& path);

}  // namespace orvel
