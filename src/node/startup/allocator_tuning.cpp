#include "node/startup/allocator_tuning.h"

#include <malloc.h>

namespace orvel {

void tune_allocator_for_serving() {
  constexpr int kMiB = 1024 * 1024;
  // Each call only refuses a value out of range; these are in range, and an
  // allocator that ignores them leaves the defaults, which are correct too.
  (void)mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  (void)mallopt(M_TRIM_THRESHOLD, 128 * kMiB);
  (void)mallopt(M_TOP_PAD, 16 * kMiB);
  (void)mallopt(M_ARENA_MAX, 1);
}

}  // namespace orvel
