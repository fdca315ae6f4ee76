#include "node/repos/repo_time_bound.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "node/repos/git_child.h"

namespace orvel {
namespace {

// Time left to a git killed at the deadline to be reaped (process_tree.h
// stops its tree before it kills it).
constexpr std::chrono::seconds kKillGrace{3};

// One run of bounded work. "bounded run lock" guards the fields below it.
struct BoundedRun {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool passed = false;     // a git run of it passed the deadline
  bool abandoned = false;  // its caller stopped waiting
};

// The repositories whose abandoned work still runs. "stalled repos lock"
// guards the set; it is taken before any "bounded run lock". Never
// destroyed: an abandoned thread may outlive main.
struct StalledRepos {
  std::mutex mutex;
  std::set<std::string> repos;
};
StalledRepos& stalled_repos() {
  static StalledRepos* repos = new StalledRepos;
  return *repos;
}

}  // namespace

bool run_within_bound(const std::string& repo_dir, std::chrono::milliseconds bound, std::function<void()> work) {
  StalledRepos& stalled = stalled_repos();
  {
    std::lock_guard<std::mutex> hold(stalled.mutex);
    if (stalled.repos.count(repo_dir)) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto run = std::make_shared<BoundedRun>();
  auto body = [run, deadline, repo_dir, work = std::move(work)] {
    bool passed = false;
    {
      GitDeadlineScope scope(deadline);
      work();
      passed = scope.passed();
    }
    std::lock_guard<std::mutex> stalled_hold(stalled_repos().mutex);
    std::lock_guard<std::mutex> hold(run->mutex);
    run->ended = true;
    run->passed = passed;
    if (run->abandoned) stalled_repos().repos.erase(repo_dir);
    run->ended_cv.notify_all();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();  // no thread to be had: the git deadline still holds
  }
  {
    std::unique_lock<std::mutex> hold(run->mutex);
    if (run->ended_cv.wait_until(hold, deadline + kKillGrace, [&run] { return run->ended; })) return !run->passed;
  }
  std::lock_guard<std::mutex> stalled_hold(stalled.mutex);
  std::lock_guard<std::mutex> hold(run->mutex);
  if (run->ended) return !run->passed;
  run->abandoned = true;
  stalled.repos.insert(repo_dir);
  return false;
}

std::string repo_did_not_answer(std::chrono::milliseconds bound) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound + std::chrono::milliseconds(999));
  return "the repo did not answer within " + std::to_string(seconds.count()) +
         " s (a file git reads that blocks, or a stalled mount); its git was ended, and it is asked again at the "
         "next check";
}

}  // namespace orvel
