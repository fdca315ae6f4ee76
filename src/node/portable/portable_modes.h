// The three offline modes that move a node between machines, as the command
// line runs them. Each prints its outcome line (and progress lines of a long
// run) on `err`, the operator's log, and returns its failure as a message,
// which the caller prints after "orvel-node: " before exiting with status 1.
//
//   orvel-node --export <repo-root> <export-dir>
//       "exported {root} to {dir}: {summary}"
//   orvel-node --verify-export <export-dir>
//       "verified {dir}: {summary}"
//   orvel-node --import <export-dir> <repo-root>
//       "imported {dir} into {root}: {summary}"
//       "the secrets a boot needs are not in an export: see docs/runbook-restore.md"
//
// The paths are printed as the operator wrote them; the summary is
// format_export_summary. No mode takes a lock, starts a thread or binds a port.
#pragma once

#include <ostream>
#include <string>

#include "common/result.h"

namespace orvel {

Status<std::string> run_export_mode(const std::string& repo_root, const std::string& export_dir, std::ostream& err);
Status<std::string> run_verify_export_mode(const std::string& export_dir, std::ostream& err);
Status<std::string> run_import_mode(const std::string& export_dir, const std::string& repo_root, std::ostream& err);

}  // namespace orvel
