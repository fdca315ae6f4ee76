// ProgressReporter: progress lines of a long offline run, on the operator's
// log (standard error), at most one per interval:
//
//   export: 2490368 log records scanned
//   export: 3 of 12 repositories bundled
//
// A short run prints none. The clock is a parameter so tests can move it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace orvel {

struct ProgressSettings {
  std::chrono::milliseconds interval{1000};
  uint64_t record_stride = 4096;  // a log scan asks `due` once per this many records
};

class ProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `out` must outlive the reporter. `feature` begins every line ("export").
  ProgressReporter(std::ostream& out, std::string feature, Clock clock = {}, ProgressSettings settings = {});

  // True when the interval has passed since the reporter was made or last printed.
  bool due();
  // Prints "{feature}: {text}" and a newline, flushed, and restarts the interval.
  void print(std::string_view text);
  uint64_t record_stride() const { return settings_.record_stride; }

 private:
  std::ostream& out_;
  std::string feature_;
  Clock clock_;
  ProgressSettings settings_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace orvel
