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
//
// Applied once, before the node starts its threads; offline modes leave the
// defaults alone.
#pragma once

namespace orvel {

void tune_allocator_for_serving();

}  // namespace orvel
