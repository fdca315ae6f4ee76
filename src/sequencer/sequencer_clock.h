// SequencerClock: where the sequencer and its lag accounting read time.
//
// The monotonic clock times decisions and durability; the wall clock stamps
// gate breaches. Tests pass a clock they can move; the node uses the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvel {

class SequencerClock {
 public:
  virtual ~SequencerClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The system's steady and real-time clocks; shared, lives for the process.
std::shared_ptr<const SequencerClock> system_sequencer_clock();

// The time from `start` to `now`; zero when `now` reads earlier than `start`.
inline std::chrono::nanoseconds elapsed_between(std::chrono::steady_clock::time_point start,
                                                std::chrono::steady_clock::time_point now) {
  if (now <= start) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
}

// Whole microseconds of a duration, rounded down; a negative duration is 0.
inline uint64_t whole_micros(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count()) / 1000;
}

// Milliseconds since 1970-01-01 UTC, rounded down; 0 for earlier times.
inline uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns) / 1000000;
}

}  // namespace orvel
