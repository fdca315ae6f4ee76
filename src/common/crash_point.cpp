#include "common/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvel {

void crash_point(std::string_view step) {
  static const std::string chosen = [] {
    const char* value = std::getenv("ORVEL_CRASH_POINT");
    return std::string(value ? value : "");
  }();
  if (chosen.empty()) return;
  if (chosen != step) {
    // "{step}#{n}": the n-th time the step is reached (counting from 1).
    static unsigned long reached = 0;
    if (chosen.size() <= step.size() + 1 || !chosen.starts_with(step) || chosen[step.size()] != '#') return;
    const std::string count = chosen.substr(step.size() + 1);
    if (count.size() > 9 || count.find_first_not_of("0123456789") != std::string::npos ||
        ++reached != std::stoul(count))
      return;
  }
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace orvel
