/*
 * Keeps two shared pointers under one mutex and computes the grants from copies of them, the
 * time-only query passing its table on to the overload that takes one.
 */
#include "node/platform/grant_source.h"

#include <utility>

namespace orvel {

void GrantSourceCell::set_acl(std::shared_ptr<AclState> acl) {
  std::lock_guard<std::mutex> hold(mutex_);
  acl_ = std::move(acl);
}

void GrantSourceCell::attach_accounts(std::shared_ptr<const AccountGrantSource> accounts) {
  std::lock_guard<std::mutex> hold(mutex_);
  accounts_ = std::move(accounts);
}

std::shared_ptr<const GrantTable> GrantSourceCell::grants_in_force(uint64_t now) const {
  std::shared_ptr<AclState> acl;
  {
    // The lock must end with this block: the overload called below takes the same non-recursive
    // mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    acl = acl_;
  }
  if (!acl) return nullptr;
  std::shared_ptr<const AclTable> file = acl->table();
  // A null table counts as an empty one, so grants issued to accounts still apply.
  return grants_in_force(file ? *file : AclTable{}, now);
}

std::shared_ptr<const GrantTable> GrantSourceCell::grants_in_force(const AclTable& file, uint64_t now) const {
  std::shared_ptr<const AccountGrantSource> accounts;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    accounts = accounts_;
  }
  if (!accounts) return build_grants_in_force(file, {}, now).table;
  const std::vector<AccountGrant> issued = accounts->account_grants();
  return build_grants_in_force(file, issued, now, accounts->account_channels()).table;
}

}  // namespace orvel
