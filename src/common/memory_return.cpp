#include "common/memory_return.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvel {

namespace {

struct Trimmer {
  // "trim lock": guards asked. Never held while trimming.
  std::mutex mu;
  std::condition_variable wake;
  bool asked = false;
  bool threaded = false;  // false when the system refused the thread: callers trim
  std::atomic<uint64_t> done{0};

  // The trim runs at the node's own priority: malloc_trim holds the heap's
  // lock throughout, and every thread that needs the heap meanwhile waits
  // for it. A lowered trimming thread on busy cores held the lock (and with
  // it /healthz and the API) for seconds.
  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return asked; });
        asked = false;
      }
      ::malloc_trim(0);
      done.fetch_add(1, std::memory_order_relaxed);
      // Asks made meanwhile are served after the interval, by one trim.
      std::this_thread::sleep_for(kTrimInterval);
    }
  }
};

// Never destroyed: the thread outlives every static destructor.
Trimmer& trimmer() {
  static Trimmer* const t = [] {
    auto* made = new Trimmer;
    try {
      std::thread([made] { made->loop(); }).detach();
      made->threaded = true;
    } catch (const std::system_error&) {
    }
    return made;
  }();
  return *t;
}

}  // namespace

void return_freed_memory_soon() {
  Trimmer& t = trimmer();
  if (!t.threaded) {
    ::malloc_trim(0);
    t.done.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    std::lock_guard hold(t.mu);
    if (t.asked) return;
    t.asked = true;
  }
  t.wake.notify_one();
}

uint64_t memory_trims_done() { return trimmer().done.load(std::memory_order_relaxed); }

}  // namespace orvel
