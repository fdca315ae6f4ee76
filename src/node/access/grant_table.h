// The grants in force and the grant checks every access decision goes through.
//
// The grants in force are the ACL file's grants together with the grants
// issued to accounts, less every grant whose deadline has passed:
//
//   ACL file:        alice acme/site write
//                    carol @node auditor until=1700000000
//   account grants:  {"bob", "acme/site read"}, {"bob", "* propose until=1800000000"}
//   at now = 1700000000 the table holds
//     alice -> [Repo acme/site write]
//     bob   -> [Repo acme/site read, EveryRepo propose]      (carol's grant expired)
//
// Account grants are structured values from the start: each grant string is
// parsed alone (target, level, optional until=), so neither a user name nor a
// grant string can add a line, and an `@` target is refused: node-wide
// authority comes only from the ACL file. A malformed account grant is left
// out by itself and reported with its position; the others stay in force.
//
// Checks (a missing table means "no ACL": callers skip the check):
//   acl_allows(t, "bob", GrantTarget::repository("acme/site"), GrantLevel::Read)   -> true
//   require_grant(t, "bob", GrantTarget::repository("acme/site"), GrantLevel::Write)
//       -> 403 "no write grant for repository acme/site"
//   require_grant(t, "eve", GrantTarget::repository("acme/site"), GrantLevel::Write)
//       -> 404 "no such repository"
// A node grant never satisfies a repository check, and a repository grant
// (`*` included) never satisfies a node check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/access/acl.h"

namespace orvel {

// One grant in force; also the shape of a requirement a caller checks.
struct LiveGrant {
  GrantTarget target;
  GrantLevel level = GrantLevel::Read;
  bool operator==(const LiveGrant&) const = default;
};
using RequiredGrant = LiveGrant;

// The accounts of the store by user name, each with the channels it signs on
// besides its own name: the channel its actor key was bound to at redemption,
// when it bound one. An account answers to these and to its name, never to
// every channel of which its name is the operator part: a key line added
// later may make an account's name the operator of a key that is not its own.
using AccountChannels = std::map<std::string, std::vector<std::string>, std::less<>>;

// User name (exact text) to the non-empty list of that user's grants in force,
// and the accounts among the users who may ask. Built once, then only read;
// shared by the requests that were handed it.
class GrantTable {
 public:
  GrantTable() = default;
  explicit GrantTable(std::map<std::string, std::vector<LiveGrant>, std::less<>> users,
                      AccountChannels accounts = {})
      : users_(std::move(users)), accounts_(std::move(accounts)) {}

  // The user's grants, or nullptr when the user holds none.
  const std::vector<LiveGrant>* grants_of(std::string_view user) const;
  const std::map<std::string, std::vector<LiveGrant>, std::less<>>& users() const { return users_; }
  bool empty() const { return users_.empty(); }
  // The account's own channels besides its name, or nullptr when `user` is
  // no account of the store (an operator of the auth file, a user of the ACL
  // file only).
  const std::vector<std::string>* account_channels_of(std::string_view user) const;

 private:
  std::map<std::string, std::vector<LiveGrant>, std::less<>> users_;
  AccountChannels accounts_;
};

// Keeps every grant whose `until` is absent or strictly greater than `now`;
// users left with none are not entered.
GrantTable build_grant_table(const AclTable& table, uint64_t now);

// One grant string as the accounts store holds it, in the store's order
// (accounts by user name, each account's grants in stored order).
struct AccountGrant {
  std::string user;
  std::string grant;
};

// An account grant left out of force. `line` is its 1-based position in the
// list given to parse_account_grants; `message` is "line {}: {}".
struct AccountGrantFault {
  std::string user;
  size_t line = 0;
  std::string message;
};

struct ParsedAccountGrants {
  AclTable table;                          // the grants that parsed, by user
  std::vector<AccountGrantFault> faults;  // the ones that did not
};

// Parses one account grant string: "<repo|*> <level> [until=N]", with the ACL
// file's texts for a bad target, level or deadline; `@` targets are refused.
Result<Grant, std::string> parse_account_grant(std::string_view grant);
ParsedAccountGrants parse_account_grants(std::span<const AccountGrant> grants);

// The file's table with each user's account grants appended after that
// user's file grants.
AclTable merge_account_grants(const AclTable& file, const AclTable& accounts);

struct GrantsInForce {
  std::shared_ptr<const GrantTable> table;
  std::vector<AccountGrantFault> faults;
};
// `account_channels` names every account of the store (see AccountChannels).
GrantsInForce build_grants_in_force(const AclTable& file, std::span<const AccountGrant> accounts,
                                    uint64_t now, AccountChannels account_channels = {});

// What the cached grants in force were built from; any change rebuilds them.
struct GrantCacheKey {
  uint64_t acl_generation = 0;
  uint64_t accounts_generation = 0;  // 0 without an account store
  uint64_t unix_second = 0;
  bool operator==(const GrantCacheKey&) const = default;
};

// The node's one cached table. `current` returns the cached share when the
// key matches, else calls `build`, caches its result with the key and
// returns it. Thread-safe; `build` runs without the cache's lock held.
class GrantsInForceCache {
 public:
  std::shared_ptr<const GrantTable> current(
      const GrantCacheKey& key, const std::function<std::shared_ptr<const GrantTable>()>& build);

 private:
  // "merged acl read lock" / "merged acl write lock": guards key_ and table_.
  mutable std::shared_mutex mu_;
  GrantCacheKey key_;
  std::shared_ptr<const GrantTable> table_;
};

// Does the user hold at least `level` on `target`? A Repo check counts grants
// on that repository and on `*`; a Node check counts only Node grants. An
// EveryRepo target is never a check and answers false.
bool acl_allows(const GrantTable& table, std::string_view user, const GrantTarget& target,
                GrantLevel level);

// acl_allows for a repository name, with one trailing ".git" removed.
bool acl_allows_repo(const GrantTable& table, std::string_view user, std::string_view repo,
                     GrantLevel level);

// A refused grant check: the status (403 or 404) and the message to send.
struct GrantRefusal {
  uint16_t status = 403;
  std::string message;
  bool operator==(const GrantRefusal&) const = default;
};

// Success, or: Node -> 403 "requires a node-wide grant"; a repository the
// user cannot read -> 404 "no such repository"; one the user can read ->
// 403 "no write grant for repository {name}".
Status<GrantRefusal> require_grant(const GrantTable& table, std::string_view user,
                                   const GrantTarget& target, GrantLevel level);

// Checks the requirements in order and gives the first refusal.
Status<GrantRefusal> require_grants(const GrantTable& table, std::string_view user,
                                    std::span<const RequiredGrant> required);

// True when the user holds `write` on `@node`.
bool holds_node_write(std::string_view user, const GrantTable& table);

// Whether `channel` (a reviewer a review lists, say) is `user` itself: its
// name, always. An account of the store is also the channel its own actor
// key was bound to at redemption, and nothing else. Anybody else (an operator
// of the auth file, a user of the ACL file only) is also every channel whose
// operator part is its name, the channels of the keys it gave its agents. A
// key line that makes an account's name the operator of a key not its own
// gives the account nothing. Without grants in force (null) no account is
// known and only the name counts.
bool user_answers_to(const GrantTable* grants, std::string_view user, std::string_view channel);

// Whether somebody `channel` belongs to (a user who answers to it, as
// user_answers_to says) holds at least `level` on `target`: whether the one
// who signs on that channel (a reviewer a review lists, say) may act there.
//   ACL: bob team/web read, ops1 team/web write (ops1 an operator, no account)
//     channel_holds_grant(t, "bob", repository("team/web"), Read)        -> true
//     channel_holds_grant(t, "ops1/agent-7", repository("team/web"), Read) -> true
//     channel_holds_grant(t, "carol", repository("team/web"), Read)      -> false
bool channel_holds_grant(const GrantTable& table, std::string_view channel, const GrantTarget& target,
                         GrantLevel level);

}  // namespace orvel
