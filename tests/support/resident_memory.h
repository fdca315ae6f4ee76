// A process's resident memory, read from /proc, and a sampler of its peak,
// for the tests and benches that drive a real node through a burst.
//
//   ResidentPeak peak(node.pid());   // samples every 20 ms from here
//   burst();
//   const uint64_t highest = peak.stop();
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace orvel::testing {

// VmRSS of the process, in KiB; 0 when it cannot be read.
inline uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The highest resident set seen while it runs.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid) : peak_(resident_kib(pid)) {
    sampler_ = std::thread([this, pid] {
      while (running_) {
        const uint64_t now = resident_kib(pid);
        uint64_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~ResidentPeak() { stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  // Ends the sampling; the peak in KiB.
  uint64_t stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> peak_;
  std::thread sampler_;
};

}  // namespace orvel::testing
