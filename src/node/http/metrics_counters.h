// MetricsCounters: the five request counters /metrics publishes.
//
// Shared by every request thread; each update is one atomic add and nothing
// resets them while the process lives. They are read one by one, so a reader
// sees no consistent snapshot across them.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvel::http {

struct MetricsCounters {
  std::atomic<uint64_t> requests_total{0};      // every request that reached log_request
  std::atomic<uint64_t> unauthorized_total{0};  // answers with status 401 or 403
  std::atomic<uint64_t> throttled_total{0};     // answers with status 429
  std::atomic<uint64_t> failed_total{0};        // status 500 or above, and every failed write
  std::atomic<uint64_t> duration_us_total{0};   // sum of request durations in microseconds
};

}  // namespace orvel::http
