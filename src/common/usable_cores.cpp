/*
 * Counts the cores the scheduler allows the calling thread, with a fallback.
 */
#include "common/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvel {

unsigned usable_cores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int n = CPU_COUNT(&mask);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvel
