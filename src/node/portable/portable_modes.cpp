/*
 * Runs export, verification and import for the command line. Each mode sets up a ProgressReporter
 * on the given stream, passes it to the worker function through the options, and then either
 * returns the worker's message unchanged or prints one outcome with the summary. Nothing is
 * printed here on failure; the caller reports the returned message.
 */
#include "node/portable/portable_modes.h"

#include "node/portable/export_files.h"
#include "node/portable/export_node.h"
#include "node/portable/import_export.h"
#include "node/portable/verify_export.h"

namespace orvel {

Status<std::string> run_export_mode(const std::string& repo_root, const std::string& export_dir, std::ostream& err) {
  ProgressReporter progress(err, "export");
  ExportOptions options;
  // The options keep a plain pointer, so the reporter is declared first and must live until the
  // worker returns.
  options.progress = &progress;
  Result<ExportSummary, std::string> summary = export_node(repo_root, export_dir, options);
  if (!summary) return Err(std::move(summary.error()));
  err << "exported " << plain_path(repo_root) << " to " << plain_path(export_dir) << ": "
      << format_export_summary(*summary) << "\n";
  err.flush();
  return Ok{};
}

Status<std::string> run_verify_export_mode(const std::string& export_dir, std::ostream& err) {
  ProgressReporter progress(err, "verify-export");
  VerifyExportOptions options;
  options.progress = &progress;
  Result<ExportSummary, std::string> summary = verify_export(export_dir, options);
  if (!summary) return Err(std::move(summary.error()));
  err << "verified " << plain_path(export_dir) << ": " << format_export_summary(*summary) << "\n";
  err.flush();
  return Ok{};
}

Status<std::string> run_import_mode(const std::string& export_dir, const std::string& repo_root, std::ostream& err) {
  ProgressReporter progress(err, "import");
  ImportOptions options;
  options.progress = &progress;
  Result<ExportSummary, std::string> summary = import_export(export_dir, repo_root, options);
  if (!summary) return Err(std::move(summary.error()));
  // The reminder about secrets is printed only after a successful import, since the failure has
  // already returned above.
  err << "imported " << plain_path(export_dir) << " into " << plain_path(repo_root) << ": "
      << format_export_summary(*summary) << "\n"
      << "the secrets a boot needs are not in an export: see docs/runbook-restore.md\n";
  err.flush();
  return Ok{};
}

}  // namespace orvel
