#include "node/startup/request_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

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

// "request threads lock" guards everything here; it is never held while a
// body runs.
struct RequestThreads::Shared {
  std::chrono::milliseconds idle_keep;
  std::size_t max_parked;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed;  // bodies given to parked threads, not yet taken
  std::size_t parked = 0;
  bool stopping = false;

  // Runs `first`, then whatever is handed to this thread while it is parked.
  static void serve(const std::shared_ptr<Shared>& self, std::function<void()> first) {
    std::function<void()> body = std::move(first);
    for (;;) {
      body();
      body = nullptr;  // the request's captures go before the thread parks
      std::unique_lock<std::mutex> lock(self->mutex);
      if (self->stopping || self->parked >= self->max_parked) return;
      ++self->parked;
      self->wake.wait_for(lock, self->idle_keep, [&] { return !self->handed.empty() || self->stopping; });
      --self->parked;
      if (self->handed.empty()) return;  // idle too long, or the pool is going away
      body = std::move(self->handed.front());
      self->handed.pop_front();
    }
  }
};

RequestThreads::RequestThreads(std::chrono::milliseconds idle_keep, std::size_t max_parked)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_keep = idle_keep;
  shared_->max_parked = max_parked;
}

RequestThreads::~RequestThreads() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

bool RequestThreads::run(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Every parked thread not yet claimed by an earlier hand-off is free.
    if (shared_->parked > shared_->handed.size()) {
      shared_->handed.push_back(std::move(body));
      shared_->wake.notify_one();
      return true;
    }
  }
  return start_detached_thread([shared = shared_, first = std::move(body)]() mutable {
    Shared::serve(shared, std::move(first));
  });
}

std::size_t RequestThreads::parked() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->parked;
}

}  // namespace orvel
