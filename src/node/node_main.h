// The entry of orvel-node: runs the command line and turns its outcome into
// the exit status. A failure whose text begins "usage:" is printed as it
// stands, any other as "orvel-node: {}", both on standard error, exit 1.
#pragma once

namespace orvel {

int node_main(int argc, char** argv);

}  // namespace orvel
