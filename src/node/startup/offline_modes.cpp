#include "node/startup/offline_modes.h"

namespace orvel {

Result<std::string, std::string> run_export(const std::string&, const std::string&) {
  return Err(std::string("--export is not available in this build"));
}

Result<std::string, std::string> run_verify_export(const std::string&) {
  return Err(std::string("--verify-export is not available in this build"));
}

Result<std::string, std::string> run_import(const std::string&, const std::string&) {
  return Err(std::string("--import is not available in this build"));
}

}  // namespace orvel
