/*
 * Checks that the arguments are UTF-8, parses them into one offline command, runs it and turns the
 * result into an exit status. Errors travel back as text from run_node to node_main, which alone
 * prints them.
 */
#include "node/node_main.h"

#include <iostream>
#include <string_view>

#include "common/utf8.h"
#include "node/command_line.h"
#include "node/portable/portable_modes.h"
#include "node/verify_log_command.h"

namespace orvel {

Status<std::string> run_node(const std::vector<std::string>& args, std::ostream& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!utf8_valid(args[i])) return Err("argument " + std::to_string(i + 1) + " is not valid UTF-8");
  }
  Result<std::optional<OfflineCommand>, std::string> offline = parse_offline_command(args);
  if (!offline) return Err(std::move(offline.error()));
  // Parsing succeeded but found no offline command, which is a different case from the parse error
  // above.
  if (!*offline) return Err(std::string("serving mode is not available in this build"));
  const OfflineCommand& cmd = **offline;
  // Operands are indexed unchecked, so the parser must supply two for export and import and one
  // for the other modes.
  switch (cmd.mode) {
    case OfflineCommand::Mode::VerifyLog: return run_verify_log(cmd.operands[0], out);
    case OfflineCommand::Mode::Export: return run_export_mode(cmd.operands[0], cmd.operands[1], std::cerr);
    case OfflineCommand::Mode::Import: return run_import_mode(cmd.operands[0], cmd.operands[1], std::cerr);
    case OfflineCommand::Mode::VerifyExport: return run_verify_export_mode(cmd.operands[0], std::cerr);
  }
  return Ok{};
}

int node_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status<std::string> outcome = run_node(args, std::cout);
  // Flushed first so that a report written to standard output comes out ahead of the error text.
  std::cout.flush();
  if (outcome) return 0;
  const std::string& message = outcome.error();
  if (std::string_view(message).starts_with("usage:")) std::cerr << message << "\n";
  else std::cerr << "orvel-node: " << message << "\n";
  std::cerr.flush();
  return 1;
}

}  // namespace orvel
