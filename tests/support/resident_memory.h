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
//   tree.peak_kib();             // the highest memory of the tree (Pss summed)
//   tree.children_seen();        // distinct children of the root seen with that argv[0]
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// The text of a file under /proc, read with plain reads: a process that
// ends while it is read gives what was read so far (a stream would throw).
inline std::string proc_text_at(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}
inline std::string proc_file(pid_t pid, const char* name) {
  return proc_text_at("/proc/" + std::to_string(pid) + "/" + name);
}

// The parent of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
inline pid_t parent_pid(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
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
  const std::string cmdline = proc_file(pid, "cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

// The memory `pid` holds in KiB, pages it shares with others counted in
// shares (Pss: a child forked from the node is not counted twice); VmRSS
// where the kernel gives no Pss; 0 when unreadable.
inline uint64_t proportional_kib(pid_t pid) {
  for (const auto& [file, field] : {std::pair{"smaps_rollup", "\nPss:"}, {"status", "\nVmRSS:"}}) {
    const std::string text = "\n" + proc_file(pid, file);
    const size_t at = text.find(field);
    if (at != std::string::npos) return std::strtoull(text.c_str() + at + std::strlen(field), nullptr, 10);
  }
  return 0;
}

struct TreeProcess {
  pid_t pid;
  pid_t parent;
};

// `root` and every process below it, root first.
inline std::vector<TreeProcess> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    children[parent_pid(pid)].push_back(pid);
  }
  std::vector<TreeProcess> tree = {{root, -1}};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto it = children.find(tree[i].pid);
    if (it == children.end()) continue;
    for (pid_t child : it->second) tree.push_back({child, tree[i].pid});
  }
  return tree;
}

// Samples a process tree every 10 ms while it lives: the highest sum of
// its processes' proportional memory, and the root's children seen with a given argv[0].
class ProcessTreeSampler {
 public:
  ProcessTreeSampler(pid_t root, std::string argv0) : argv0_(std::move(argv0)) {
    sampler_ = std::thread([this, root] {
      while (running_) {
        uint64_t sum = 0;
        for (const TreeProcess& p : process_tree(root)) {
          sum += proportional_kib(p.pid);
          // Only the root's own children: what a child starts in turn (a
          // sanitizer's tracer shares its memory, and so its argv[0]) is
          // not another start.
          if (p.parent == root && process_argv0(p.pid) == argv0_) {
            std::lock_guard lock(mu_);
            seen_.insert(p.pid);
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
