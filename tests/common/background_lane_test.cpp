/*
 * Checks that BackgroundLane hands results and exceptions back to the blocked caller, runs jobs on
 * its own lower-priority threads, and limits how many run at once.
 */
#include "common/background_lane.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Linux keeps a nice value per thread, so the thread id is passed to read the calling thread's
// own.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(BackgroundLane, AJobsValueOrExceptionReachesItsCaller) {
  BackgroundLane lane(2);
  EXPECT_EQ(lane.call([] { return std::string("document"); }), "document");
  EXPECT_THROW(lane.call([]() -> int { throw std::runtime_error("bad"); }), std::runtime_error);
  // The lane goes on after a job threw.
  EXPECT_EQ(lane.call([] { return 7; }), 7);
}

TEST(BackgroundLane, JobsRunOnTheLanesThreadsAtALowerPriority) {
  BackgroundLane lane(1);
  const std::thread::id caller = std::this_thread::get_id();
  const int caller_nice = own_nice();
  const auto [id, nice] = lane.call([] { return std::pair{std::this_thread::get_id(), own_nice()}; });
  EXPECT_NE(id, caller);
  // Linux caps nice values at 19, so a caller already at 19 expects 19.
  EXPECT_EQ(nice, std::min(caller_nice + BackgroundLane::kNiceLowering, 19));
  EXPECT_EQ(own_nice(), caller_nice) << "the caller's own priority is left alone";
}

TEST(BackgroundLane, NoMoreJobsRunAtOnceThanTheLaneHasThreads) {
  BackgroundLane lane(2);
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      const int got = lane.call([&] {
        const int now = ++running;
        // Raises `most` to `now` unless it is already as high; a failed exchange reloads `seen`,
        // so another thread's larger value ends the loop.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The pause keeps jobs overlapping, so the peak can reach both threads.
        std::this_thread::sleep_for(20ms);
        --running;
        return 1;
      });
      EXPECT_EQ(got, 1);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(most.load(), 2);
}

}  // namespace
}  // namespace orvel
