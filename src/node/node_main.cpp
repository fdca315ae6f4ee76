#include "node/node_main.h"

namespace orvel {

int node_main(int, char**) { return 0; }

}  // namespace orvel
