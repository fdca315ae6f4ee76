// RequestThreads: the threads that run the node's requests.
//
// Every request still gets a thread of its own for as long as it runs (its
// handler may block on a slow body, a git child or the sequencer), but a
// thread that finished a request is kept parked for the next one instead of
// ending: starting a thread, with its 2 MiB stack mapped and touched afresh,
// costs more than a small request. A parked thread ends after `idle_keep`
// without work, and no more than `max_parked` threads are kept parked, so an
// idle node holds few threads and a burst leaves no crowd behind.
//
// run() hands the body to a parked thread when one is free, else starts a new
// detached thread for it; false only when the system refused that thread.
// Destroying the pool wakes its parked threads so they end; a thread that is
// running a request finishes it first and then ends. Thread safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orvel {

class RequestThreads {
 public:
  explicit RequestThreads(std::chrono::milliseconds idle_keep = std::chrono::seconds(30), std::size_t max_parked = 256);
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  bool run(std::function<void()> body);

  // Threads parked and waiting for work now.
  std::size_t parked() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts a detached thread with a 2 MiB stack; false when the system refused.
bool start_detached_thread(std::function<void()> body);

}  // namespace orvel
