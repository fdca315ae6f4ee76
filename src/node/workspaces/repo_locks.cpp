/*
 * Hands out one shared mutex per repository name, creating it on first lookup under the table's
 * own mutex so that concurrent callers get the same one.
 */
#include "node/workspaces/repo_locks.h"

namespace orvel {

RepoLockHandle RepoLockTable::lock_for(std::string_view repo) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The map's transparent comparison lets a string_view be looked up without building a
  // std::string.
  auto it = locks_.find(repo);
  if (it == locks_.end()) it = locks_.emplace(std::string(repo), std::make_shared<std::mutex>()).first;
  return it->second;
}

RepoLockTable& repo_lock_table() {
  static RepoLockTable* table = new RepoLockTable();  // never dropped: request threads may outlive main's statics
  return *table;
}

RepoLockHandle repo_lock_for(std::string_view repo) { return repo_lock_table().lock_for(repo); }

std::unique_lock<std::mutex> lock_repo(const RepoLockHandle& handle) { return std::unique_lock<std::mutex>(*handle); }

}  // namespace orvel
