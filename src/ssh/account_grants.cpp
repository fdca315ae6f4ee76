#include "ssh/account_grants.h"

namespace orvel::ssh {

Result<AclTable, std::string> read_account_grants(const std::string& path) {
  (void)path;
  return AclTable{};
}

}  // namespace orvel::ssh
