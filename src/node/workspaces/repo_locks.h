// RepoLockTable: one lock per repository name, for the workspace endpoints.
//
// A workspace creation or archive changes the file system under the root
// (template clone, workspace copy, archive move) and then waits for the
// sequencer; two of them for one repository must not interleave. Each takes
// its repository's lock from just after it has found the repository until its
// reply is built.
//
//   RepoLockHandle h = repo_lock_for("team/site");   // the same lock for every caller
//   auto guard = lock_repo(h);                        // blocks; released with the guard
//
// The table is process-wide, created on first use and never dropped; an entry
// is added the first time a name is looked up and never removed. Names are
// "owner/repo" without ".git", validated by the callers.
//
// Lock order: "lock table" is held only inside repo_lock_for, never while a
// repository lock is waited for. A thread holds at most one repository lock;
// under it, it takes "view lock", "entries lock" and "workspace tally lock"
// (the allowance's claim) only briefly, one at a time, and never while it
// waits for the sequencer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvel {

// A repository's lock; guards no data, only the provisioning steps.
using RepoLockHandle = std::shared_ptr<std::mutex>;

class RepoLockTable {
 public:
  RepoLockHandle lock_for(std::string_view repo);

 private:
  std::mutex mutex_;  // "lock table": guards locks_
  std::map<std::string, RepoLockHandle, std::less<>> locks_;
};

// The process-wide table.
RepoLockTable& repo_lock_table();

// The lock of `repo` in the process-wide table (a fresh unlocked one when new).
RepoLockHandle repo_lock_for(std::string_view repo);

// Blocks until the repository's lock is free; released when the guard goes.
[[nodiscard]] std::unique_lock<std::mutex> lock_repo(const RepoLockHandle& handle);

}  // namespace orvel
