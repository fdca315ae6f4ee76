/*
 * Turns the ACL file's parsed table and the accounts' grant strings into one read-only table of
 * unexpired grants, and answers permission checks from it. Account strings are parsed one by one,
 * appended to the file's grants for the same user, and filtered by deadline against a single
 * `now`. The cache shares the result until its key changes. Checks go through `acl_allows`;
 * `require_grant` turns its answer into a status and message, and the channel checks first work
 * out which users a channel belongs to.
 */
#include "node/access/grant_table.h"

#include <algorithm>
#include <mutex>

#include "node/access/grant_grammar.h"
#include "common/repo_name.h"
#include "oplog/channel.h"

namespace orvel {

namespace {

// The user column of the line an account grant is checked as. Fixed, so no
// user name takes part in the parse.
constexpr std::string_view kAccountGrantUser = "account";

// Read and Auditor are both 0, so the number alone can't tell a node level from a repository one;
// `acl_allows` must also compare the target kinds.
bool at_least(GrantLevel held, GrantLevel asked) {
  return static_cast<uint8_t>(held) >= static_cast<uint8_t>(asked);
}

// Every grant whose `until` is absent or after `now`, by user; users left
// with none are not entered.
std::map<std::string, std::vector<LiveGrant>, std::less<>> live_grants(const AclTable& table, uint64_t now) {
  std::map<std::string, std::vector<LiveGrant>, std::less<>> users;
  for (const auto& [user, grants] : table) {
    std::vector<LiveGrant> live;
    for (const Grant& g : grants) {
      // The deadline is dropped here, so a table holds only for the second it was built for. That
      // is why `GrantCacheKey` carries `unix_second`.
      if (!g.until || *g.until > now) live.push_back(LiveGrant{g.target, g.level});
    }
    if (!live.empty()) users.emplace(user, std::move(live));
  }
  return users;
}

}  // namespace

// The pointer reaches into this table, so the caller must keep the table alive while using it.
const std::vector<LiveGrant>* GrantTable::grants_of(std::string_view user) const {
  auto it = users_.find(user);
  if (it == users_.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// An empty list and nullptr differ: an account without extra channels gives an empty list, and
// `user_answers_to` then never applies the operator rule.
const std::vector<std::string>* GrantTable::account_channels_of(std::string_view user) const {
  auto it = accounts_.find(user);
  return it == accounts_.end() ? nullptr : &it->second;
}

GrantTable build_grant_table(const AclTable& table, uint64_t now) { return GrantTable(live_grants(table, now)); }

Result<Grant, std::string> parse_account_grant(std::string_view grant) {
  return grant_grammar::parse_issued_grant(kAccountGrantUser, grant);
}

ParsedAccountGrants parse_account_grants(std::span<const AccountGrant> grants) {
  ParsedAccountGrants out;
  size_t line = 0;
  for (const AccountGrant& ag : grants) {
    ++line;
    Result<Grant, std::string> g = parse_account_grant(ag.grant);
    if (!g) {
      std::string message = g.error();
      // The line parser numbers its one line 1; name the grant's own position.
      constexpr std::string_view kLineOne = "line 1: ";
      if (message.compare(0, kLineOne.size(), kLineOne) == 0) message.erase(0, kLineOne.size());
      out.faults.push_back(
          AccountGrantFault{ag.user, line, "line " + std::to_string(line) + ": " + message});
      continue;
    }
    // An entry is made only after a grant parses, so a user whose grants are all malformed doesn't
    // appear.
    auto it = out.table.find(ag.user);
    if (it == out.table.end()) it = out.table.emplace(ag.user, std::vector<Grant>{}).first;
    it->second.push_back(std::move(*g));
  }
  return out;
}

AclTable merge_account_grants(const AclTable& file, const AclTable& accounts) {
  AclTable merged = file;
  for (const auto& [user, grants] : accounts) {
    std::vector<Grant>& list = merged[user];
    list.insert(list.end(), grants.begin(), grants.end());
  }
  return merged;
}

GrantsInForce build_grants_in_force(const AclTable& file, std::span<const AccountGrant> accounts,
                                    uint64_t now, AccountChannels account_channels) {
  ParsedAccountGrants parsed = parse_account_grants(accounts);
  GrantsInForce out;
  out.table = std::make_shared<const GrantTable>(live_grants(merge_account_grants(file, parsed.table), now),
                                                 std::move(account_channels));
  out.faults = std::move(parsed.faults);
  return out;
}

std::shared_ptr<const GrantTable> GrantsInForceCache::current(
    const GrantCacheKey& key, const std::function<std::shared_ptr<const GrantTable>()>& build) {
  {
    std::shared_lock lock(mu_);
    if (table_ && key_ == key) return table_;
  }
  // Threads that miss together may each build; every caller still gets the table built for its own
  // key, and key and table are replaced under one lock.
  std::shared_ptr<const GrantTable> fresh = build();
  std::unique_lock lock(mu_);
  key_ = key;
  table_ = fresh;
  return fresh;
}

bool acl_allows(const GrantTable& table, std::string_view user, const GrantTarget& target,
                GrantLevel level) {
  const std::vector<LiveGrant>* grants = table.grants_of(user);
  if (!grants) return false;
  for (const LiveGrant& g : *grants) {
    // Levels don't add up across grants: one grant must satisfy both level and target. With
    // `acme/site read` and `* write`, a write check skips the first and passes on the second.
    if (!at_least(g.level, level)) continue;
    switch (target.kind) {
      case GrantTarget::Kind::Repo:
        if (g.target.kind == GrantTarget::Kind::EveryRepo) return true;
        if (g.target.kind == GrantTarget::Kind::Repo && g.target.repo == target.repo) return true;
        break;
      case GrantTarget::Kind::Node:
        if (g.target.kind == GrantTarget::Kind::Node) return true;
        break;
      case GrantTarget::Kind::EveryRepo:
        return false;
    }
  }
  return false;
}

bool acl_allows_repo(const GrantTable& table, std::string_view user, std::string_view repo,
                     GrantLevel level) {
  return acl_allows(table, user, GrantTarget::repository(strip_git_suffix(repo)), level);
}

Status<GrantRefusal> require_grant(const GrantTable& table, std::string_view user,
                                   const GrantTarget& target, GrantLevel level) {
  if (acl_allows(table, user, target, level)) return Ok{};
  if (target.kind == GrantTarget::Kind::Node) {
    return Err(GrantRefusal{403, "requires a node-wide grant"});
  }
  // Read is the lowest level, so this asks whether any grant covers the repository. Without one,
  // the 404 avoids confirming that it exists.
  if (!acl_allows(table, user, target, GrantLevel::Read)) {
    return Err(GrantRefusal{404, "no such repository"});
  }
  return Err(GrantRefusal{403, "no write grant for repository " + target.repo});
}

Status<GrantRefusal> require_grants(const GrantTable& table, std::string_view user,
                                    std::span<const RequiredGrant> required) {
  for (const RequiredGrant& r : required) {
    // An empty list of requirements succeeds.
    if (Status<GrantRefusal> s = require_grant(table, user, r.target, r.level); !s) return s;
  }
  return Ok{};
}

bool holds_node_write(std::string_view user, const GrantTable& table) {
  return require_grant(table, user, GrantTarget::node(), GrantLevel::Write).ok();
}

bool user_answers_to(const GrantTable* grants, std::string_view user, std::string_view channel) {
  if (channel == user) return true;
  if (grants == nullptr) return false;
  // For an account this list is final, even when the channel's operator part equals its name.
  if (const std::vector<std::string>* own = grants->account_channels_of(user)) {
    return std::find(own->begin(), own->end(), channel) != own->end();
  }
  return operator_of_channel(channel) == user;
}

bool channel_holds_grant(const GrantTable& table, std::string_view channel, const GrantTarget& target,
                         GrantLevel level) {
  // Several users may answer to one channel, so the search goes on past one whose grants fall
  // short. Users without a live grant aren't in the map.
  for (const auto& [user, grants] : table.users()) {
    if (user_answers_to(&table, user, channel) && acl_allows(table, user, target, level)) return true;
  }
  return false;
}

}  // namespace orvel
