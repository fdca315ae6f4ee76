#include "node/startup/node_main.h"

#include <unistd.h>

#include <iostream>
#include <string_view>

#include "common/io_error.h"
#include "common/utf8.h"
#include "node/readme/readme_renderer.h"
#include "node/startup/allocator_tuning.h"
#include "node/startup/command_line.h"
#include "node/startup/offline_modes.h"
#include "node/startup/run_loop.h"
#include "node/startup/serving_settings.h"
#include "node/startup/serving_start.h"
#include "node/startup/verify_log_command.h"
#include "oplog/parallel_log_scan.h"

namespace orvel {

namespace {

Status<std::string> run_offline(const OfflineCommand& cmd, std::ostream& log) {
  const std::vector<std::string>& a = cmd.operands;
  switch (cmd.mode) {
    case OfflineCommand::Mode::VerifyLog: return run_verify_log(a[0], log);
    case OfflineCommand::Mode::Export: {
      Result<std::string, std::string> summary = run_export(a[0], a[1]);
      if (!summary) return Err(std::move(summary.error()));
      log << "exported " << a[0] << " to " << a[1] << ": " << *summary << "\n";
      break;
    }
    case OfflineCommand::Mode::Import: {
      Result<std::string, std::string> summary = run_import(a[0], a[1]);
      if (!summary) return Err(std::move(summary.error()));
      log << "imported " << a[0] << " into " << a[1] << ": " << *summary << "\n"
          << "the secrets a boot needs are not in an export: see docs/runbook-restore.md\n";
      break;
    }
    case OfflineCommand::Mode::VerifyExport: {
      Result<std::string, std::string> summary = run_verify_export(a[0]);
      if (!summary) return Err(std::move(summary.error()));
      log << "verified " << a[0] << ": " << *summary << "\n";
      break;
    }
  }
  log.flush();
  return Ok{};
}

}  // namespace

Status<std::string> run_node(const std::vector<std::string>& args, std::ostream& log) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!utf8_valid(args[i])) return Err("argument " + std::to_string(i + 1) + " is not valid UTF-8");
  }
  Result<std::optional<OfflineCommand>, std::string> offline = parse_offline_command(args);
  if (!offline) return Err(std::move(offline.error()));
  if (*offline) return run_offline(**offline, log);

  Result<ServingArgs, std::string> serving = parse_serving_args(args);
  if (!serving) return Err(std::move(serving.error()));
  Result<ServingSettings, std::string> settings = settle_serving_settings(*serving, log);
  if (!settings) return Err(std::move(settings.error()));
  settings->allocator_line = tune_allocator_for_serving();
  // An arena for each thread the start's replay decodes the log on.
  allow_arenas_for_log_decoding(static_cast<int>(log_scan_threads(LogScanSettings{})));
  return start_serving_node(std::move(*settings), log);
}

int node_main(int argc, char** argv) {
  // The README renderer child is this executable under another argv[0]
  // (readme_renderer.h); it is told apart before any argument is read.
  // It writes its answer to the descriptor itself and owes nothing at exit:
  // _exit skips the destructors and, in a sanitizer build, the leak scan,
  // which would take a good part of the time a render may take.
  if (is_readme_renderer_invocation(argc, argv)) ::_exit(run_readme_renderer());
  set_readme_renderer_program("/proc/self/exe");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (asks_for_usage(args)) {
    std::cout << usage_summary();
    std::cout.flush();
    return std::cout ? 0 : 1;
  }
  Status<std::string> outcome = run_node(args, std::cerr);
  if (outcome) return 0;
  const std::string& message = outcome.error();
  if (std::string_view(message).starts_with("usage:")) std::cerr << message << "\n";
  else std::cerr << "orvel-node: " << message << "\n";
  // A serving start-up that found its disk full ends like the stop that
  // usually precedes it, so that the supervisor keeps retrying until the
  // operator has freed space, instead of giving up on a failed start.
  Result<std::optional<OfflineCommand>, std::string> offline = parse_offline_command(args);
  if (offline && !*offline && mentions_storage_full(message)) {
    std::cerr << kStorageFullStartLine << "\n";
    std::cerr.flush();
    return kNotDurableExitStatus;
  }
  std::cerr.flush();
  return 1;
}

}  // namespace orvel
