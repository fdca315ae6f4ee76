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
  if (chosen.empty() || chosen != step) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace orvel
