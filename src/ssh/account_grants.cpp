#include "ssh/account_grants.h"

#include "node/access/accounts_file.h"
#include "node/access/grant_table.h"

namespace orvel::ssh {

Result<AclTable, std::string> read_account_grants(const std::string& path) {
  Result<AccountsState, std::string> state = read_accounts_file(path);
  if (!state) return Err(std::move(state).error());
  // The faults are the node's to report in its log; here a grant that does
  // not parse is simply not in force, as on the node.
  return parse_account_grants(account_grants(*state)).table;
}

}  // namespace orvel::ssh
