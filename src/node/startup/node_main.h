// The entry of orvel-node: runs the command line and turns its outcome into
// the exit status. A failure whose text begins "usage:" is printed as it
// stands, any other as "orvel-node: {}", both on standard error, exit 1.
// Every line the node prints, offline modes included, goes to standard error,
// the operator's log; the one exception is the usage summary that `--help` or
// `-h` asks for, which goes to standard output with exit status 0.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvel {

inline constexpr const char* kStorageFullStartLine =
    "orvel: no space left on the device that holds this node's state; exiting so supervision retries once space "
    "is freed.";

int node_main(int argc, char** argv);

// Runs the mode the arguments (program name excluded) name: an offline mode
// when the first argument names one, else the serving start-up. Lines go to
// `log`; a failure is its message.
Status<std::string> run_node(const std::vector<std::string>& args, std::ostream& log);

}  // namespace orvel
