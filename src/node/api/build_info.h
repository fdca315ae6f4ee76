// The commit the node was built from.
#pragma once

#include <string>

namespace orvel {

// The build's source commit as 40 lower-case hexadecimal digits; 40 zeros
// for a build from outside a repository.
std::string build_commit_id();

}  // namespace orvel
