#include "node/startup/request_threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvel {

namespace {

constexpr std::size_t kRequestThreadStack = std::size_t{2} << 20;

void* thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kRequestThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    return false;
  }
  return true;
}

// A parked thread waits on a slot of its own: a hand-off wakes exactly that
// thread, which then takes its body without touching the pool's lock again.
// Under load the pool's lock is only held to push or pop a slot, so the run
// loop and the threads going back to park never queue up behind threads that
// are waking.
struct ParkedSlot {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> body;
  bool handed = false;  // body was given (an empty body means "end")
};

// "request threads lock" guards the fields below; it is never held while a
// body runs, and never while a slot's own lock is held.
struct RequestThreads::Shared {
  std::chrono::milliseconds idle_keep;
  std::size_t max_parked;
  mutable std::mutex mutex;
  // A stack: the thread parked last is woken first, its stack still warm.
  std::vector<std::shared_ptr<ParkedSlot>> parked;
  bool stopping = false;

  // Gives `body` (empty: "end") to a slot taken off the stack. The hand-off
  // owns the slot until its notify is done: the woken thread may end, and
  // drop its own share, as soon as the slot's lock is released.
  static void hand(std::shared_ptr<ParkedSlot> slot, std::function<void()> body) {
    {
      std::lock_guard<std::mutex> hold(slot->mutex);
      slot->body = std::move(body);
      slot->handed = true;
    }
    slot->wake.notify_one();
  }

  // Runs `first`, then whatever is handed to this thread while it is parked.
  static void serve(const std::shared_ptr<Shared>& self, std::function<void()> first) {
    std::function<void()> body = std::move(first);
    const auto own = std::make_shared<ParkedSlot>();
    ParkedSlot& slot = *own;
    for (;;) {
      body();
      body = nullptr;  // the request's captures go before the thread parks
      {
        std::lock_guard<std::mutex> hold(self->mutex);
        if (self->stopping || self->parked.size() >= self->max_parked) return;
        self->parked.push_back(own);
      }
      std::unique_lock<std::mutex> lock(slot.mutex);
      if (!slot.wake.wait_for(lock, self->idle_keep, [&] { return slot.handed; })) {
        lock.unlock();
        {
          // Idle too long: leave the stack, unless a hand-off took this slot
          // off it just now, in which case its body is on the way.
          std::lock_guard<std::mutex> hold(self->mutex);
          auto at = std::find(self->parked.begin(), self->parked.end(), own);
          if (at != self->parked.end()) {
            self->parked.erase(at);
            return;
          }
        }
        lock.lock();
        slot.wake.wait(lock, [&] { return slot.handed; });
      }
      slot.handed = false;
      body = std::move(slot.body);
      slot.body = nullptr;
      if (!body) return;  // the pool is going away
    }
  }
};

RequestThreads::RequestThreads(std::chrono::milliseconds idle_keep, std::size_t max_parked)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_keep = idle_keep;
  shared_->max_parked = max_parked;
  shared_->parked.reserve(max_parked);
}

RequestThreads::~RequestThreads() {
  std::vector<std::shared_ptr<ParkedSlot>> parked;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    parked.swap(shared_->parked);
  }
  for (std::shared_ptr<ParkedSlot>& slot : parked) Shared::hand(std::move(slot), nullptr);
}

bool RequestThreads::run(std::function<void()> body) {
  std::shared_ptr<ParkedSlot> slot;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->parked.empty()) {
      slot = std::move(shared_->parked.back());
      shared_->parked.pop_back();
    }
  }
  if (slot) {
    Shared::hand(std::move(slot), std::move(body));
    return true;
  }
  return start_detached_thread([shared = shared_, first = std::move(body)]() mutable {
    Shared::serve(shared, std::move(first));
  });
}

std::size_t RequestThreads::parked() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->parked.size();
}

}  // namespace orvel
