// The first decisions of orvel-node's command line: one of the four offline
// modes, named by the first argument and run with an exact argument count,
// or the serving mode with its root, port and options.
//
//   orvel-node --export <repo-root> <export-dir>
//   orvel-node --import <export-dir> <repo-root>
//   orvel-node --verify-export <export-dir>
//   orvel-node --verify-log <op-log>
//   orvel-node [<repo-root> [<port>]] [options]
#pragma once

#include <cstdint>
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

inline constexpr const char* kDefaultRoot = "./repos";
inline constexpr uint16_t kDefaultPort = 8417;

// The serving mode's positional arguments and its options.
struct ServingArgs {
  std::string root = kDefaultRoot;  // used as a path as given
  uint16_t port = kDefaultPort;     // 0: the system chooses when the listener binds
  std::vector<std::string> options; // the arguments from the third on
};

// Argument 1 is the root, argument 2 the port (the number grammar of
// unsigned_decimal.h, at most 65535); a second argument that is no port gives
// 8417 without a message. Nothing here is an option, so an option name
// written first or second is taken as the root or the port.
ServingArgs parse_serving_args(const std::vector<std::string>& args);

}  // namespace orvel
