// The first decision of orvel-node's command line: one of the four offline
// modes, named by the first argument and run with an exact argument count,
// or the serving mode.
//
//   orvel-node --export <repo-root> <export-dir>
//   orvel-node --import <export-dir> <repo-root>
//   orvel-node --verify-export <export-dir>
//   orvel-node --verify-log <op-log>
//   orvel-node [<repo-root> [<port>]] [options]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace orvel {

struct OfflineCommand {
  enum class Mode { Export, Import, VerifyExport, VerifyLog };
  Mode mode;
  std::vector<std::string> operands;  // the arguments after the mode's name
};

// The offline mode the arguments (program name excluded) name, or nothing for
// the serving mode. A wrong argument count is refused with the mode's usage
// text, and `--verify-log` alone with "--verify-log needs an op-log path".
Result<std::optional<OfflineCommand>, std::string> parse_offline_command(const std::vector<std::string>& args);

}  // namespace orvel
