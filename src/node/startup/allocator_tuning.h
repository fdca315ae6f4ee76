// How the serving node asks the C library's allocator to keep memory.
//
// Two needs pull against each other. Writers: every request runs on a thread
// of its own, and threads that share an arena queue on its lock for every
// block their per-thread cache does not hold (a batch's body, its decoded
// ops, its answer). Memory: an arena keeps the free memory at its top.
// malloc_trim (memory_return.h, asked for after every large page) gives
// back the free pages inside every arena, but the top of the main arena
// only; another arena's top is cut back by free() alone, and only once it
// reaches M_TRIM_THRESHOLD, and then down to M_TOP_PAD.
//
// So the node runs as many arenas as the machine it was measured on has
// cores, each cutting its top back early:
//
// | setting          | value   | effect                                          |
// |------------------|---------|-------------------------------------------------|
// | M_ARENA_MAX      | 8 + n   | threads share eight arenas, and one per decoder |
// | M_TRIM_THRESHOLD | 1 MiB   | an arena's free top is cut back once this large |
// | M_TOP_PAD        | 256 KiB | ... to this, which is also its growth step      |
// | M_MMAP_THRESHOLD | 32 MiB  | smaller blocks come from the arenas             |
//
// What the arenas keep free at their tops after any burst is then under
// 1 MiB per arena, by construction (eight, and one per thread the log is
// decoded on: below). An arena other than the main one is cut back
// with madvise and keeps its mapping's protection, so growing it again
// faults pages in (no more of them than before: about 29,000 in a batch run
// either way) but changes no mapping.
//
// Measured against each other in one run, alternating, 2 rounds each, on 8
// cores with load average 2 to 5 (bench_api_submit_bench; the 250-view burst
// of bench_wide_directory_burst_bench; the 24 x 2 commit pages of
// page_memory_node_test). Aims: batch >= 1.5 x decider alone and <= 1.8 x one
// Ed25519 check of CPU per op; single op <= 300 us; RSS 10 s after a burst
// within 1.5 x its start or 64 MiB above it.
//
// | policy                  | batch / decider | batch CPU/op     | single CPU/op | 250-view burst, RSS | commit pages, RSS  |
// |-------------------------|-----------------|------------------|---------------|---------------------|--------------------|
// | this one                | 1.55 - 1.61     | 82-84 us, 1.2-1.6| 218-227 us    | 9 -> 14-15 MiB      | 9 -> 12 MiB        |
// | one arena (128 MiB trim)| 0.80 - 0.87     | 113-120, 2.1-2.3 | 311-362 us    | 9 -> 12 MiB         | 9 -> 10-11 MiB     |
// | glibc default arenas    | 1.47 - 1.94     | 77-92, 1.3-1.7   | 221-229 us    | 9 -> 32-33 MiB      | 18 -> 126-128 MiB  |
// | 4 arenas, same trim     | 1.53 - 1.79     | 94-95, 1.4-1.5   | 245-285 us    | 9 -> 12-13 MiB      | 9 -> 11 MiB        |
// | jemalloc 5.3, purging   | 1.58 - 1.85     | 75-76, 1.6       | 205-211 us    | 13 -> 20-21 MiB     | 23-25 -> 34-35 MiB |
//
// One arena starved the writers. glibc's default (eight arenas per core,
// here with the former 128 MiB trim threshold) kept every touched arena's
// top for good. Four arenas cost system time in lock waits (about 1.4 times
// the node's system time of eight in a batch run). jemalloc with background
// purging served writes about 10% cheaper but started from a larger
// resident set and peaked at 185 to 207 MiB in the commit-page burst (36 to
// 39 MiB with these settings), and it is a dependency the sanitizer builds would have to
// leave out: not worth it at these figures.
//
// Applied once, before the node starts its threads; offline modes leave the
// defaults alone.
//
// The start's replay decodes the log on every core, each decoding thread
// allocating every record it decodes, while the threads the node started
// before it have already taken arenas of their own (mostly idle ones): with
// eight arenas in all, five decoding threads shared four of them and queued
// on their locks. So the limit is raised by the threads a pass over the log
// decodes on (allow_arenas_for_log_decoding): each of them gets an arena of
// its own. The C library fixes its limit when a thread other than the main
// one first allocates and never removes an arena, so the raised limit holds
// for the node's life: at most kServingArenas plus those threads (on 6
// cores 14; 11 made by the start), each keeping at most 1 MiB free at its
// top.
//
// Measured on a log of 1,000,000 mixed ops on 6 cores, 3 starts each,
// alternating: exec to serving 2.00 to 2.24 s with an arena per decoding
// thread against 2.91 to 3.11 s with eight arenas (CPU 10.5 to 11.5 s
// against 14.4 to 15.3 s); the same peak and serving resident set (230 and
// 190 MB).
#pragma once

#include <cstddef>
#include <string>

namespace orvel {

inline constexpr int kServingArenas = 8;
inline constexpr size_t kArenaTrimThreshold = 1024 * 1024;
inline constexpr size_t kArenaTopPad = 256 * 1024;
inline constexpr size_t kHeapBlockLimit = 32 * 1024 * 1024;

// Applies the serving settings; returns the line the node logs at start-up
// naming the allocator policy in force ("allocator: ...").
std::string tune_allocator_for_serving();

// After tune_allocator_for_serving took effect and before the node starts
// its threads: lets `threads` more arenas be made, one for each thread the
// log is decoded on. Does nothing when the settings were refused.
void allow_arenas_for_log_decoding(int threads);

}  // namespace orvel
