// The offline modes --export, --verify-export and --import, as run_node
// dispatches them. Each returns the export summary text on success, which
// run_node prints in its own line ("exported {} to {}: {}", "verified {}: {}",
// "imported {} into {}: {}"), or the failure message, which run_node returns
// unchanged. None of them takes the lock, starts a thread or binds a port.
#pragma once

#include <string>

#include "common/result.h"

namespace orvel {

Result<std::string, std::string> run_export(const std::string& repo_root, const std::string& export_dir);
Result<std::string, std::string> run_verify_export(const std::string& export_dir);
Result<std::string, std::string> run_import(const std::string& export_dir, const std::string& repo_root);

}  // namespace orvel
