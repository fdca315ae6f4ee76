#include "node/startup/allocator_tuning.h"

#include <malloc.h>

namespace orvel {

namespace {

// Whether the C library took the serving settings; set once, before the
// node starts its threads.
bool serving_settings_taken = false;

}  // namespace

std::string tune_allocator_for_serving() {
  constexpr size_t kKiB = 1024;
  // mallopt answers 0 for a value it refuses; these are in range, so a
  // refusal means another allocator is in place (a sanitizer's), and the
  // line says so rather than naming settings that are not in force.
  bool taken = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockLimit)) == 1;
  taken = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTrimThreshold)) == 1 && taken;
  taken = mallopt(M_TOP_PAD, static_cast<int>(kArenaTopPad)) == 1 && taken;
  taken = mallopt(M_ARENA_MAX, kServingArenas) == 1 && taken;
  serving_settings_taken = taken;
  if (!taken) return "allocator: the C library's defaults (it refused the serving settings)";
  return "allocator: glibc malloc, at most " + std::to_string(kServingArenas) +
         " arenas and one for each thread the log is decoded on, each keeping at most " +
         std::to_string(kArenaTrimThreshold / kKiB) + " KiB free at its top; freed pages of every arena returned " +
         "after large pages";
}

void allow_arenas_for_log_decoding(int threads) {
  if (serving_settings_taken && threads > 0) (void)mallopt(M_ARENA_MAX, kServingArenas + threads);
}

}  // namespace orvel
