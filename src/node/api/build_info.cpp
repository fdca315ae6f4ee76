#include <cctype>
#include <string>

#include "node/api/build_info.h"
#include "node/api/view_sections.h"

// Given by the build (CMakeLists.txt) for this file alone.
#ifndef ORVEL_BUILD_REVISION
#define ORVEL_BUILD_REVISION "unknown"
#endif

namespace orvel {

// The build's revision when it is a full commit id, else 40 zeros: a build
// from outside a repository has no commit to name.
std::string build_commit_id() {
  std::string revision = ORVEL_BUILD_REVISION;
  if (revision.size() != 40) return std::string(40, '0');
  for (char& c : revision) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(40, '0');
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return revision;
}

nlohmann::json build_info_json() {
  return nlohmann::json{{"commit", build_commit_id()},
                        {"dirty", false},
                        {"dirty_trusted", false},
                        {"format_version", 1},
                        {"source", "env"}};
}

}  // namespace orvel
