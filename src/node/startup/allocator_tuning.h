// How the serving node asks the C library's allocator to keep memory.
//
// A view document builds and frees tens of megabytes of small objects on a
// request thread. With the allocator's defaults, each thread's heap is grown
// a few pages at a time (one mprotect each, which stalls every other thread's
// page faults while it runs) and cut back again after every document, so the
// next document grows it again: readers of the view slowed the writers down
// for no work of their own. These settings keep freed memory for reuse up to
// a bound, and serve buffers of up to 32 MiB from the heaps instead of from
// fresh mappings.
//
// | setting          | value   | effect                                         |
// |------------------|---------|------------------------------------------------|
// | M_MMAP_THRESHOLD | 32 MiB  | smaller blocks come from the heaps, reused     |
// | M_TRIM_THRESHOLD | 128 MiB | free memory at a heap's top is kept up to this |
// | M_TOP_PAD        | 16 MiB  | a heap grows by at least this much at a time   |
// | M_ARENA_MAX      | 1       | every thread allocates from the main heap      |
//
// Every request runs on a thread of its own, and the allocator's default
// gives threads up to eight heaps per core. Each heap keeps the free memory
// at its top (up to M_TRIM_THRESHOLD), and malloc_trim gives back the top of
// the main heap only: after a burst of large pages, every other heap the
// burst touched kept its share resident for good (measured on a git-only
// node after 64 views of a 3 to 5 MB listing: from 14 MB to 31 MB for good
// with eight heaps, to 18 MB with two; with one, from 9 MB back to 10 MB
// within a second of the burst). With the one heap, the trim
// that follows a large page (memory_return.h) gives back all of it. Small
// blocks come from each thread's own cache without taking the heap's lock,
// so sharing it costs the node's threads little.
//
// Applied once, before the node starts its threads; offline modes leave the
// defaults alone.
#pragma once

namespace orvel {

void tune_allocator_for_serving();

}  // namespace orvel
