// The grants in force for the node's own decisions, taken outside any
// request: which pool members the reviewer draw may pick, and whose
// approvals the landing gate counts. They are the grants a request taken at
// the same moment would be given (the ACL file's grants with the grants
// issued to accounts, less the expired ones, the accounts known as such), so
// a reviewer the node draws is one the API lets open the review and post a
// verdict, and an approval counts only while its reviewer could still post
// it.
//
//   ACL file: alice team/web write      account grants: {"bob", "team/web read"}
//   grants_in_force(now)                      -> alice and bob on team/web
//   grants_in_force(file read by the gate, now) -> the same over that text
//   on a node without --acl-file               -> null: nobody is limited
//
// Start-up hands the cell the node's ACL and its accounts once each exists;
// until then (and on a node without them) it holds none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "node/access/acl.h"
#include "node/access/grant_table.h"

namespace orvel {

// What the accounts store holds of grants. Called from any thread.
class AccountGrantSource {
 public:
  virtual ~AccountGrantSource() = default;
  // Every account's stored grant texts, accounts in name order.
  virtual std::vector<AccountGrant> account_grants() const = 0;
  // Every account with the channel its actor key was bound to, if any.
  virtual AccountChannels account_channels() const = 0;
};

class GrantSourceCell {
 public:
  void set_acl(std::shared_ptr<AclState> acl);
  void attach_accounts(std::shared_ptr<const AccountGrantSource> accounts);

  // The grants in force at `now` over the ACL's table in force as the node
  // last read it; null on a node without an ACL.
  std::shared_ptr<const GrantTable> grants_in_force(uint64_t now) const;
  // The grants in force at `now` over `file`, a table of the ACL file the
  // caller read itself (the landing gate reads the file at its decision).
  std::shared_ptr<const GrantTable> grants_in_force(const AclTable& file, uint64_t now) const;

 private:
  mutable std::mutex mutex_;  // "grant source lock": guards the two pointers only
  std::shared_ptr<AclState> acl_;
  std::shared_ptr<const AccountGrantSource> accounts_;
};

}  // namespace orvel
