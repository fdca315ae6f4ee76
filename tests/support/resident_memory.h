// A process's resident memory, read from /proc, and a sampler of its peak,
// for the tests and benches that drive a real node through a burst; and a
// sampler of a process with all its descendants, which also notes the
// children it sees started under a given argv[0].
//
//   ResidentPeak peak(node.pid());   // samples every 20 ms from here
//   burst();
//   const uint64_t highest = peak.stop();
//
//   ProcessTreeSampler tree(node.pid(), "orvel-readme-renderer");
//   view();
//   tree.peak_kib();             // the highest sum of VmRSS over the tree
//   tree.children_seen();        // distinct children seen with that argv[0]
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The parent of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
inline pid_t parent_pid(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold anything
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = -1;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

// argv[0] of `pid`; empty when it cannot be read.
inline std::string process_argv0(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  return first;
}

// `root` and every process below it, root first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    children[parent_pid(pid)].push_back(pid);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i]);
    if (it != children.end()) tree.insert(tree.end(), it->second.begin(), it->second.end());
  }
  return tree;
}

// Samples a process tree every 10 ms while it lives: the highest sum of
// resident memory, and the children seen with a given argv[0].
class ProcessTreeSampler {
 public:
  ProcessTreeSampler(pid_t root, std::string argv0) : argv0_(std::move(argv0)) {
    sampler_ = std::thread([this, root] {
      while (running_) {
        uint64_t sum = 0;
        for (pid_t pid : process_tree(root)) {
          sum += resident_kib(pid);
          if (pid != root && process_argv0(pid) == argv0_) {
            std::lock_guard lock(mu_);
            seen_.insert(pid);
          }
        }
        uint64_t seen = peak_.load();
        while (sum > seen && !peak_.compare_exchange_weak(seen, sum)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ProcessTreeSampler() { stop(); }
  ProcessTreeSampler(const ProcessTreeSampler&) = delete;
  ProcessTreeSampler& operator=(const ProcessTreeSampler&) = delete;

  void stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  uint64_t peak_kib() const { return peak_.load(); }
  // Distinct processes seen so far (a pid reused by a later child counts once).
  size_t children_seen() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  const std::string argv0_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> peak_{0};
  mutable std::mutex mu_;  // guards seen_
  std::set<pid_t> seen_;
  std::thread sampler_;
};

}  // namespace orvel::testing
