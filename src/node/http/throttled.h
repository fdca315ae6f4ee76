// The refusal a limiter gives: how long the client should wait.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvel::http {

// Every 429 carries Retry-After with this value: whole seconds, at least 1.
struct Throttled {
  uint64_t retry_after_secs = 1;
};

// A wait rounded up to whole seconds, at least 1.
inline uint64_t retry_after_secs_of(std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) return 1;
  uint64_t ns = static_cast<uint64_t>(wait.count());
  uint64_t secs = ns / 1000000000 + (ns % 1000000000 != 0 ? 1 : 0);
  return secs == 0 ? 1 : secs;
}

}  // namespace orvel::http
