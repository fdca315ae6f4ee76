// Durations that tests set through the node's environment in place of a
// built-in one: a test lengthens a wait so that what it checks is decided by
// what happened, not by how fast a loaded machine got there, or shortens one
// it would otherwise sit out. The node's git children never read these.
#pragma once

#include <chrono>

namespace orvel {

// The whole number of milliseconds in the variable `name`, when it holds one
// from 0 to `most`; otherwise (unset, empty, not a number, out of range)
// `fallback`.
std::chrono::milliseconds milliseconds_from_environment(const char* name, std::chrono::milliseconds fallback,
                                                        std::chrono::milliseconds most);

}  // namespace orvel
