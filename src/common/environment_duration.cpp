/*
 * Turns an environment variable into a duration, or keeps the caller's fallback.
 */
#include "common/environment_duration.h"

#include <cerrno>
#include <cstdlib>

namespace orvel {

std::chrono::milliseconds milliseconds_from_environment(const char* name, std::chrono::milliseconds fallback,
                                                        std::chrono::milliseconds most) {
  const char* text = std::getenv(name);
  // strtoll would accept leading blanks or a sign; asking for a digit first sends " 5" and "+5" to
  // the fallback.
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > most.count()) return fallback;
  return std::chrono::milliseconds(value);
}

}  // namespace orvel
