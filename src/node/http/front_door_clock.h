// FrontDoorClock: where sessions, challenges, the limiters and the request log
// read time.
//
// The wall clock dates sessions, challenges and request-log lines; the
// monotonic clock runs the limiters' windows and buckets and times requests.
// Tests pass a clock they can move; the node uses the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvel::http {

class FrontDoorClock {
 public:
  virtual ~FrontDoorClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The system's steady and real-time clocks; shared, lives for the process.
std::shared_ptr<const FrontDoorClock> system_front_door_clock();

// Whole seconds since 1970-01-01 UTC, rounded down; 0 for a clock before 1970.
inline uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns) / 1000000000;
}

// Whole milliseconds since 1970-01-01 UTC, rounded down; 0 before 1970.
inline uint64_t unix_milliseconds(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns) / 1000000;
}

}  // namespace orvel::http
