// ManualClock: a FrontDoorClock that moves only when the test moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "node/http/front_door_clock.h"

namespace orvel::http::testing {

class ManualClock final : public FrontDoorClock {
 public:
  // Starts at `unix_secs` on the wall clock and at an arbitrary monotonic instant.
  explicit ManualClock(int64_t unix_secs = 1700000000) : wall_ns_(unix_secs * 1000000000), mono_ns_(5000000000) {}

  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
  }

  // Moves both clocks forward (or the wall clock back, with a negative step).
  void advance(std::chrono::nanoseconds d) {
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }
  void set_wall_secs(int64_t unix_secs) { wall_ns_ = unix_secs * 1000000000; }
  int64_t wall_secs() const { return wall_ns_.load() / 1000000000; }

 private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> mono_ns_;
};

inline std::shared_ptr<ManualClock> manual_clock(int64_t unix_secs = 1700000000) {
  return std::make_shared<ManualClock>(unix_secs);
}

}  // namespace orvel::http::testing
