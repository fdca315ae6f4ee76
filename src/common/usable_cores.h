// How many cores this process may run its threads on.
#pragma once

namespace orvel {

// The cores of the process's CPU affinity mask (what `taskset` or a
// container's cpuset leaves it), at least 1; the machine's core count when
// the mask cannot be read. std::thread::hardware_concurrency counts every
// online core of the machine, including those this process never runs on.
unsigned usable_cores();

}  // namespace orvel
