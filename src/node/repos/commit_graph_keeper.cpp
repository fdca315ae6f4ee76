#include "node/repos/commit_graph_keeper.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "common/background_lane.h"
#include "common/thread_priority.h"
#include "common/utf8.h"
#include "node/repos/git_child.h"
#include "node/repos/pack_upkeep.h"
#include "node/repos/repo_names.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// git gc counts a gc.pid older than this as left by a gc that died.
constexpr std::time_t kStaleGcPidSecs = 12 * 60 * 60;

// Whether git gc holds the repository now (a fresh gc.pid).
bool gc_running(const std::string& repo_dir) {
  struct stat st {};
  if (::stat((repo_dir + "/gc.pid").c_str(), &st) != 0) return false;
  return std::time(nullptr) - st.st_mtime < kStaleGcPidSecs;
}

}  // namespace

Status<std::string> write_commit_graph(const std::string& repo_dir) {
  GitCommand command = git_in_repository(
      repo_dir, {"commit-graph", "write", "--reachable", "--changed-paths", "--split", "--size-multiple=4"},
      ChildStream::Discard, ChildStream::Capture);
  Result<GitRun, IoError> run = run_git_child(command);
  if (!run) return Err(run.error().text());
  if (run->exit_code == 0) return Ok{};
  std::string said(trim_unicode_white_space(utf8_lossy(run->err)));
  if (said.empty()) said = "git commit-graph exited with " + std::to_string(run->exit_code);
  return Err(std::move(said));
}

CommitGraphKeeper::CommitGraphKeeper(std::string root, std::chrono::milliseconds settle)
    : root_(std::move(root)), settle_(settle) {
  thread_ = std::thread([this] { loop(); });
}

CommitGraphKeeper::~CommitGraphKeeper() {
  {
    std::lock_guard hold(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CommitGraphKeeper::refresh(const std::string& repo_path) {
  if (!validate_repo_name(root_, repo_path)) return;
  {
    std::lock_guard hold(mu_);
    auto [at, fresh] = pending_.try_emplace(repo_path);
    if (at->second.running) {
      at->second.again = true;
      return;
    }
    if (!fresh) return;  // waiting already: this request joins it
    at->second.due = Clock::now() + settle_;
  }
  wake_.notify_all();
}

bool CommitGraphKeeper::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return pending_.empty(); });
}

void CommitGraphKeeper::loop() {
  // Refused only where priorities cannot be changed; the writes then run at
  // the node's own priority, which is still correct.
  lower_own_priority(BackgroundLane::kNiceLowering);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->second.running && (next == pending_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == pending_.end()) {
      idle_.notify_all();
      wake_.wait(lock);
      continue;
    }
    if (next->second.due > Clock::now()) {
      wake_.wait_until(lock, next->second.due);
      continue;
    }
    const std::string repo = next->first;
    const std::string dir = root_ + "/" + repo;
    if (gc_running(dir)) {
      next->second.due = Clock::now() + settle_;
      continue;
    }
    next->second.running = true;
    lock.unlock();
    // The pushed objects are packed first, so the graph's write and every
    // clone after it read a bitmapped pack (pack_upkeep.h); a failed
    // repack costs clones time only, and gives back the room it took.
    const std::set<std::string> before = upkeep_temporaries(dir);
    Status<std::string> packed = keep_objects_packed(dir);
    if (!packed) {
      std::fprintf(stderr, "repack: %s: %s\n", repo.c_str(), packed.error().c_str());
      std::fflush(stderr);
    }
    Status<std::string> written = write_commit_graph(dir);
    if (!written) {
      std::fprintf(stderr, "commit-graph: %s: %s\n", repo.c_str(), written.error().c_str());
      std::fflush(stderr);
    }
    // What a failed git was writing is gone with it; a git gc that started
    // meanwhile may be writing files of the same kinds, and keeps them.
    if ((!packed || !written) && !gc_running(dir)) remove_upkeep_leftovers_since(dir, before);
    lock.lock();
    Pending& done = pending_[repo];
    done.running = false;
    if (done.again) {
      done.again = false;
      done.retried = false;
      done.due = Clock::now() + settle_;
    } else if ((!packed || !written) && !done.retried) {
      done.retried = true;
      done.due = Clock::now() + kRetryAfterFailure;
    } else {
      pending_.erase(repo);
    }
  }
}

}  // namespace orvel
