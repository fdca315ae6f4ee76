// BackgroundLane: a few long-lived threads, at background CPU priority, that
// run large read-only jobs for callers who wait for the result.
//
//   std::string bytes = lane.call([&] { return build_document(); });
//
// A large answer such as the view document keeps a core busy for tens of
// milliseconds and allocates a great deal while it is built. Built on the
// lane rather than on whichever request thread took the request:
// - at most `threads` such jobs run at once; further callers wait their turn;
// - its threads run at a lower CPU priority (nice +10 over the process's), so
//   short requests that write are scheduled first when cores are scarce;
// - the memory a job used stays with the lane's few threads, warm for the
//   next job, instead of growing the allocator arena of every request thread
//   in turn, page fault by page fault.
// The result is the same as a call on the caller's thread; an exception the
// job throws is thrown again by call(). Jobs start oldest first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvel {

class BackgroundLane {
 public:
  // How much a lane thread lowers its own priority (a nice value, capped at 19).
  static constexpr int kNiceLowering = 10;

  explicit BackgroundLane(size_t threads);
  BackgroundLane(const BackgroundLane&) = delete;
  BackgroundLane& operator=(const BackgroundLane&) = delete;
  // Runs the jobs already queued, then joins the threads.
  ~BackgroundLane();

  template <class F>
  std::invoke_result_t<F&> call(F&& job) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(job));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // The node's lane for large documents: two threads, started on first use
  // and kept for the life of the process.
  static BackgroundLane& documents();

 private:
  void post(std::function<void()> job);
  void loop();

  // "background lane lock": guards jobs_ and stopping_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvel
