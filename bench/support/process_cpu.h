// The CPU a process has used so far, read from /proc/<pid>/stat, for the
// benchmarks that report what the node spent beside what a run took.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace orvel::bench {

// User plus system time of process `pid` so far, in seconds, all threads
// (with `children`: of its waited-for children instead); 0 when unreadable.
inline double process_cpu_seconds(pid_t pid, bool children = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: count fields
  // after its closing parenthesis (state is field 3, utime 14, stime 15,
  // cutime 16, cstime 17).
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  const int first = children ? 16 : 14;
  for (int i = 3; i <= first + 1 && fields >> field; ++i) {
    if (i == first) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == first + 1) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace orvel::bench
