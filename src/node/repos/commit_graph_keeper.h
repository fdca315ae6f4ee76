// CommitGraphKeeper: keeps git's own commit-graph of every served repository
// current, with changed-path filters, off the request path.
//
// With the graph, git reads a commit's parents, date and tree from one file
// instead of inflating the commit, and a history walk limited to a path
// (`git log -- <path>`, the last commits of a listing) skips every commit
// whose filter says the path did not change. Without it, or with a graph
// that misses the newest commits, git walks those commits the slow way and
// answers the same: the graph is only ever an accelerator, never a source
// of truth, so a write that fails or is late costs time, not correctness.
//
// Before each write the keeper packs the repository's objects when a push
// left them loose or in small packs out of progression (pack_upkeep.h), so
// clones copy stored packs; a failed repack is reported
// as "repack: team/site.git: ...". When the repack or the write fails, the
// temporary files git was writing (and that appeared during the run) are
// removed at once, so a full disk gets its room back.
//
// The write is git's own, run in the repository:
//
//   git commit-graph write --reachable --changed-paths --split --size-multiple=4
//
// `--split` adds a layer holding only the commits that are not in the graph
// yet (so a write after a push costs the push's commits, not the history's)
// and merges layers when the newest grows past a quarter of the one below;
// git's lock files make a write that meets another (git's own gc, which
// keeps the filters once a graph has them) fail instead of tearing the graph.
//
// Requests come from repository adoption at start, creation, and every push
// that lands (the git gateway's receive-pack, the pre-receive hook's
// callback). A request is served `settle` after it is made, so a burst of
// them (a push of many refs, many pushes at once) is one write; a request
// made while its repository's write runs gives one more write after it. One
// thread does every write, one at a time, at background CPU priority: at
// most one writer per repository, and never more than one git of this kind
// on the machine. A repository whose git gc is running (gc.pid present) is
// put back by `settle` until it is done. A failed repack or write is tried
// again once, after kRetryAfterFailure, and reported on the operator's log:
//
//   commit-graph: team/site.git: <git's message>
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"

namespace orvel {

// How long a refresh waits for more requests of its repository.
inline constexpr std::chrono::milliseconds kCommitGraphSettle{1'000};

// Runs the write above in `repo_dir` (a bare repository); git's trimmed
// standard error, or "git commit-graph exited with {}", when it fails.
Status<std::string> write_commit_graph(const std::string& repo_dir);

class CommitGraphKeeper {
 public:
  static constexpr std::chrono::milliseconds kRetryAfterFailure{30'000};

  // `root` is the repository root; requests name repositories under it.
  explicit CommitGraphKeeper(std::string root, std::chrono::milliseconds settle = kCommitGraphSettle);
  // Lets a write that is running finish and drops the ones still waiting
  // (the next start's adoption asks for them again).
  ~CommitGraphKeeper();
  CommitGraphKeeper(const CommitGraphKeeper&) = delete;
  CommitGraphKeeper& operator=(const CommitGraphKeeper&) = delete;

  // Asks for the graph of `repo_path` ("team/site.git", as under the root)
  // to be brought up to date. Never blocks on git; any thread.
  void refresh(const std::string& repo_path);

  // Waits up to `limit` until no write is waiting or running; true when so.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    bool running = false;
    bool again = false;    // asked for while running
    bool retried = false;  // the one retry after a failure is used
  };

  void loop();

  const std::string root_;
  const std::chrono::milliseconds settle_;
  // "commit graph lock": guards pending_ and stopping_; never held while git runs.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Pending> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvel
