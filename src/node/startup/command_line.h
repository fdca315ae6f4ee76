// The first decisions of orvel-node's command line: one of the four offline
// modes, named by the first argument and run with an exact argument count,
// or the serving mode with its root, port and options.
//
//   orvel-node --export <repo-root> <export-dir>
//   orvel-node --import <export-dir> <repo-root>
//   orvel-node --verify-export <export-dir>
//   orvel-node --verify-log <op-log>
//   orvel-node [<repo-root> [<port>]] [options]
//   orvel-node --help | -h
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The usage text of the offline mode `name` ("--export", ...), or nothing
// when `name` names no offline mode.
std::optional<std::string_view> offline_mode_usage(std::string_view name);

inline constexpr const char* kDefaultRoot = "./repos";
inline constexpr uint16_t kDefaultPort = 8417;

// The serving mode's positional arguments and its options.
struct ServingArgs {
  std::string root = kDefaultRoot;  // used as a path as given
  uint16_t port = kDefaultPort;     // 0: the system chooses when the listener binds
  std::vector<std::string> options; // the arguments from the third on
};

// Argument 1 is the root, argument 2 the port: decimal digits only (no sign),
// at most 65535, 0 letting the system choose. A second argument that is no
// port is refused by name ("`notaport` is not a port: ..."), never served on
// the default port. An argument beginning with "-" as the root, or with
// "--" as the port, is an option written too early or mistyped (`orvel-node /srv/r --keys-file
// k` would otherwise start a node without its keys, and `orvel-node -p 23456`
// serve a directory named "-p"), so it is refused with a text naming it
// before anything is created; a root named so is written "./-p".
Result<ServingArgs, std::string> parse_serving_args(const std::vector<std::string>& args);

// Whether the command line asks for the usage summary: some argument is
// exactly `--help` or `-h`. It is answered before any other check, on
// standard output, with exit status 0, and nothing is created.
bool asks_for_usage(const std::vector<std::string>& args);

// The usage summary: the command forms, then every option one line each,
// grouped by what it configures. Ends with a newline.
std::string_view usage_summary();

}  // namespace orvel
