#include "node/startup/offline_modes.h"

#include <iostream>
#include <memory>

#include "common/child_group.h"
#include "node/portable/export_node.h"
#include "node/portable/import_export.h"
#include "node/portable/verify_export.h"
#include "node/startup/writer_lock.h"

namespace orvel {

// Progress lines of a long run go to the operator's log, standard error.

Result<std::string, std::string> run_export(const std::string& repo_root, const std::string& export_dir) {
  ProgressReporter progress(std::cerr, "export");
  ExportOptions options;
  options.progress = &progress;
  Result<ExportSummary, std::string> summary = export_node(repo_root, export_dir, options);
  if (!summary) return Err(std::move(summary.error()));
  return format_export_summary(*summary);
}

Result<std::string, std::string> run_verify_export(const std::string& export_dir) {
  ProgressReporter progress(std::cerr, "verify-export");
  VerifyExportOptions options;
  options.progress = &progress;
  Result<ExportSummary, std::string> summary = verify_export(export_dir, options);
  if (!summary) return Err(std::move(summary.error()));
  return format_export_summary(*summary);
}

Result<std::string, std::string> run_import(const std::string& export_dir, const std::string& repo_root) {
  // The git children of a killed import die with it, so none writes into a
  // staging area that the next import clears or carries on.
  if (Status<std::string> s = start_child_group(); !s) return Err(std::move(s.error()));
  ProgressReporter progress(std::cerr, "import");
  ImportOptions options;
  options.progress = &progress;
  // A root with content is written in place: no node may serve it meanwhile.
  options.lock_root = [](const std::string& data_dir) -> Result<std::shared_ptr<void>, std::string> {
    Result<WriterLock, WriterLockFailure> lock = acquire_writer_lock(data_dir);
    if (!lock) return Err(writer_lock_error(data_dir, lock.error()));
    return std::shared_ptr<void>(std::make_shared<WriterLock>(std::move(*lock)));
  };
  Result<ExportSummary, std::string> summary = import_export(export_dir, repo_root, options);
  if (!summary) return Err(std::move(summary.error()));
  return format_export_summary(*summary);
}

}  // namespace orvel
