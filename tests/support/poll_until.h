// Waiting on what another process does: a test polls for the outcome rather
// than sleeping for a guess of how long the machine takes.
#pragma once

#include <chrono>
#include <thread>

namespace orvel::testing {

// True as soon as `check()` holds, polling every `step`; false if it still
// does not hold once `limit` has passed (checked one last time then).
template <class Check>
bool within(std::chrono::milliseconds limit, Check check,
            std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(step);
  }
  return check();
}

}  // namespace orvel::testing
