// Giving freed memory back to the system after large work.
//
// The C library's allocator keeps what a thread frees in that thread's
// arena for reuse, and the node runs every request on a thread of its own:
// after a burst of large pages (a listing of a huge directory, a big patch)
// each arena the burst touched keeps its high-water mark, and the node's
// resident memory stays at the burst's peak for the rest of its life.
// malloc_trim(0) hands every whole free page inside every arena back (the
// free tops of arenas other than the main one are cut back by free() itself
// under the serving node's settings, node/startup/allocator_tuning.h).
//
// return_freed_memory_soon() asks for that after a large piece of work has
// been freed. The trim runs on a thread of its own at background priority,
// never on the caller's (a request's answer is never held up by it), at
// most once per kTrimInterval, and once more for any ask made while a trim
// runs, so the last large page of a burst is always followed by a trim.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace orvel {

inline constexpr std::chrono::milliseconds kTrimInterval{250};

// Never blocks; any thread. The first call starts the trimming thread, which
// lives as long as the process.
void return_freed_memory_soon();

// Empties `value` and frees its buffers now. Assigning an empty value is
// not enough: a std::string assigned a short (inline) string copies it into
// its own buffer and keeps that buffer, however large. Moving out hands the
// buffers to a temporary that is destroyed at once.
template <class T>
void free_buffers(T& value) {
  { T gone = std::move(value); }
  value = T{};
}

// Trims done so far (a counter for tests and diagnostics).
uint64_t memory_trims_done();

}  // namespace orvel
