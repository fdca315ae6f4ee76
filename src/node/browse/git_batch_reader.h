// One `git cat-file --batch-command` process for the objects one page reads
// by name (a blob's size and then its content): the page starts one git
// instead of one per question. It is started through spawn_page_git, so it
// runs with the page runner's arguments and environment, and it lives no
// longer than the page that made it.
//
// The conversation, one command and one answer at a time:
//   info <commit>:<path>\n      -> "<oid> <type> <size>\n"  or  "<name> missing\n"
//   contents <commit>:<path>\n  -> "<oid> <type> <size>\n" <size bytes> "\n"
//
//   GitBatchReader batch(repo);
//   auto info = batch.info(commit + ":" + path);      // Ok(nothing) when git has no such object
//   if (info && *info && (*info)->size <= limit) auto blob = batch.contents(commit + ":" + path);
//
// Every answer is read within the session's time limit (the runner's, from
// the session's start). A session that fails once (git gone, an answer out
// of shape, the clock) stays failed; callers then fall back to run_git, whose
// failure texts are git's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "node/browse/git_runner.h"

namespace orvel {

struct GitObjectInfo {
  std::string oid;
  std::string type;  // "blob", "tree", "commit", "tag"
  uint64_t size = 0;
};

struct GitObject {
  GitObjectInfo info;
  std::string bytes;       // empty when too_large
  bool too_large = false;  // larger than the caller reads: only its info is known
};

class GitBatchReader {
 public:
  explicit GitBatchReader(std::filesystem::path repo, GitLimits limits = {});
  ~GitBatchReader();
  GitBatchReader(const GitBatchReader&) = delete;
  GitBatchReader& operator=(const GitBatchReader&) = delete;

  // The object's id, type and size; nothing when git does not have it.
  Result<std::optional<GitObjectInfo>, std::string> info(std::string_view name);
  // The object with its bytes; nothing when git does not have it. An object
  // larger than `max_bytes` comes back too_large with its info alone, and
  // ends the session (its bytes are never read).
  Result<std::optional<GitObject>, std::string> contents(std::string_view name, size_t max_bytes);

  const std::filesystem::path& repo() const { return repo_; }

 private:
  Result<std::optional<GitObjectInfo>, std::string> ask(std::string_view command, std::string_view name);
  // Reads until `buffered_` holds `n` bytes; false on end, error or the clock.
  bool fill(size_t n);
  // Marks the session failed (git is killed) and gives `text` back.
  std::string fail(std::string text);

  std::filesystem::path repo_;
  GitLimits limits_;
  std::optional<GitChild> child_;  // started on the first question
  std::optional<std::string> failed_;
  std::string buffered_;  // read from git, not yet taken
  std::chrono::steady_clock::time_point deadline_;
};

// resolve_revision, asking `batch` first ("<rev>^{commit}"): a revision the
// session resolves costs no process of its own. Whatever it does not resolve
// (a HEAD that names no branch, a revision git refuses) goes to
// resolve_revision, whose texts are git's own.
Result<ResolvedRevision, std::string> resolve_revision(GitBatchReader& batch, const std::filesystem::path& repo,
                                                       std::string_view rev);

}  // namespace orvel
