#include "node/startup/command_line.h"

#include <string_view>

#include "node/startup/unsigned_decimal.h"

namespace orvel {

namespace {

struct OfflineModeSpec {
  std::string_view name;
  OfflineCommand::Mode mode;
  size_t argument_count;  // the mode's name included
  std::string_view usage;
};

constexpr OfflineModeSpec kOfflineModes[] = {
    {"--export", OfflineCommand::Mode::Export, 3, "usage: orvel-node --export <repo-root> <export-dir>"},
    {"--import", OfflineCommand::Mode::Import, 3, "usage: orvel-node --import <export-dir> <repo-root>"},
    {"--verify-export", OfflineCommand::Mode::VerifyExport, 2, "usage: orvel-node --verify-export <export-dir>"},
    {"--verify-log", OfflineCommand::Mode::VerifyLog, 2, "usage: orvel-node --verify-log <op-log>"},
};

}  // namespace

Result<std::optional<OfflineCommand>, std::string> parse_offline_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::optional<OfflineCommand>();
  for (const OfflineModeSpec& spec : kOfflineModes) {
    if (args[0] != spec.name) continue;
    if (args.size() != spec.argument_count) {
      if (spec.mode == OfflineCommand::Mode::VerifyLog && args.size() == 1)
        return Err(std::string("--verify-log needs an op-log path"));
      return Err(std::string(spec.usage));
    }
    return std::optional<OfflineCommand>(OfflineCommand{spec.mode, {args.begin() + 1, args.end()}});
  }
  return std::optional<OfflineCommand>();
}

ServingArgs parse_serving_args(const std::vector<std::string>& args) {
  ServingArgs out;
  if (!args.empty()) out.root = args[0];
  if (args.size() >= 2) {
    if (std::optional<uint64_t> port = parse_unsigned_decimal(args[1], 65535)) out.port = static_cast<uint16_t>(*port);
  }
  if (args.size() > 2) out.options.assign(args.begin() + 2, args.end());
  return out;
}

}  // namespace orvel
