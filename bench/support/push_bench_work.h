// For the benchmarks that push into nodes from clients in a scratch
// directory: the machine's load average printed beside their figures, a step
// that must succeed, a file's size, and the directory a run works in.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orvel::bench {

// "1.97 3.09 6.33": /proc/loadavg's first three fields.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Ends the run, naming the step, when `rc` is not 0.
inline void must(int rc, const std::string& what) {
  if (rc == 0) return;
  std::fprintf(stderr, "%s failed (status %d)\n", what.c_str(), rc);
  std::exit(1);
}

inline uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Where a run works: the directory named on the command line, emptied first
// and kept afterwards, or a fresh /tmp/<prefix>-XXXXXX removed afterwards.
struct WorkDir {
  std::filesystem::path path;
  bool kept = false;
};
inline std::optional<WorkDir> make_work_dir(const char* named, const std::string& prefix) {
  WorkDir work;
  if (named != nullptr) {
    work = {named, true};
    std::filesystem::remove_all(work.path);
  } else {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
    work.path = templ;
  }
  std::filesystem::create_directories(work.path);
  return work;
}

}  // namespace orvel::bench
