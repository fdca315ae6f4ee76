// The serving node's allocator policy, checked in a fresh process of its own
// (the settings are process-wide and are taken before any thread allocates,
// as at the node's start):
//   - threads allocating at once spread over more than one arena, so the
//     request threads do not all queue on one arena's lock, and over at most
//     kServingArenas, which bounds what the arenas keep;
//   - a large piece of work freed on a thread of its own is given back to
//     the system once the node's trim has run, whatever arena it was in.
//
//   - each thread the log is decoded on may take an arena of its own
//     besides those, and no more.
//
// Under AddressSanitizer the allocator is the sanitizer's own and refuses
// the settings, so the test says nothing there and is skipped.
#include "node/startup/allocator_tuning.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_return.h"
#include "support/address_sanitizer.h"
#include "support/resident_memory.h"


namespace orvel {
namespace {

// How many arenas the allocator has made so far (its own report).
int arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int heaps = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
  std::free(text);
  return heaps;
}

// Starts `count` threads that each hold a block too large for the thread's
// cache, all at once, and answers the arenas made by then.
int arenas_with_threads_holding_blocks(int count) {
  std::latch holding(count), release(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&] {
      void* block = std::malloc(256 * 1024);
      std::memset(block, 1, 256 * 1024);
      holding.count_down();
      release.wait();
      std::free(block);
    });
  }
  holding.wait();
  const int arenas = arena_count();
  release.count_down();
  for (std::thread& t : threads) t.join();
  return arenas;
}

// Runs in the death test's child process; exits 0 when the policy holds.
[[noreturn]] void check_the_policy_in_this_process() {
  const std::string line = tune_allocator_for_serving();

  // Four times as many threads as the bound, each holding a block too large
  // for its thread's cache, all at once.
  constexpr int kThreads = 4 * kServingArenas;
  const int arenas = arenas_with_threads_holding_blocks(kThreads);

  // A page's worth of work on a thread of its own: 48 MiB in blocks of
  // 256 KiB, all freed before the thread ends, then the node's trim.
  const uint64_t before = testing::resident_kib(::getpid());
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 192; ++i) {
      blocks.push_back(std::malloc(256 * 1024));
      std::memset(blocks.back(), 1, 256 * 1024);
    }
    for (void* b : blocks) std::free(b);
  }).join();
  const uint64_t trims = memory_trims_done();
  return_freed_memory_soon();
  for (int i = 0; i < 500 && memory_trims_done() == trims; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t after = testing::resident_kib(::getpid());
  const uint64_t kept_bound_kib = kServingArenas * kArenaTrimThreshold / 1024;

  std::fprintf(stderr, "%s\narenas %d with %d threads at once; resident %llu KiB, %llu KiB after the work\n",
               line.c_str(), arenas, kThreads, static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(after));
  const bool spread = arenas > 1 && arenas <= kServingArenas;
  const bool returned = before > 0 && after <= before + kept_bound_kib;
  std::exit(spread && returned ? 0 : 1);
}

// Runs in the death test's child process; exits 0 when the decoding
// threads' allowance holds.
[[noreturn]] void check_the_decoding_allowance_in_this_process() {
  (void)tune_allocator_for_serving();
  constexpr int kDecoders = 6;
  allow_arenas_for_log_decoding(kDecoders);
  const int arenas = arenas_with_threads_holding_blocks(4 * (kServingArenas + kDecoders));
  std::fprintf(stderr, "arenas %d\n", arenas);
  std::exit(arenas > kServingArenas && arenas <= kServingArenas + kDecoders ? 0 : 1);
}

TEST(AllocatorTuningDeathTest, EachThreadTheLogIsDecodedOnMayTakeAnArenaOfItsOwnAndNoMore) {
#ifdef ORVEL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator refuses the settings";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_the_decoding_allowance_in_this_process(), ::testing::ExitedWithCode(0), "");
}

TEST(AllocatorTuningDeathTest, ThreadsSpreadOverABoundedSetOfArenasThatGiveLargeWorkBack) {
#ifdef ORVEL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator refuses the settings";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_the_policy_in_this_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel
