#include "node/repos/repo_time_bound.h"

#include <condition_variable>
#include <deque>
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

// The threads bounded work runs on: kept parked for the next work for a
// while after one ends, since starting and ending a thread for each
// repository of every readiness check costs more than most checks. A work
// never waits behind another: when no parked thread is free, a new one is
// started, so one stuck in a stalled mount holds only itself.
// "bound workers lock" guards jobs and idle. Never destroyed: a worker may
// outlive main.
struct BoundWorkers {
  static constexpr std::chrono::seconds kParkFor{30};
  std::mutex mutex;
  std::condition_variable job_ready;
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;  // workers waiting for a job

  void run(std::function<void()> job) {
    bool start = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      jobs.push_back(std::move(job));
      start = idle < jobs.size();
    }
    job_ready.notify_one();
    if (!start) return;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for a worker to come free,
      // and its caller no longer than its bound.
    }
  }

  void work() {
    std::unique_lock<std::mutex> hold(mutex);
    while (true) {
      ++idle;
      const bool got = job_ready.wait_for(hold, kParkFor, [this] { return !jobs.empty(); });
      --idle;
      if (!got) return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      hold.unlock();
      job();
      job = nullptr;
      hold.lock();
    }
  }
};
BoundWorkers& bound_workers() {
  static BoundWorkers* workers = new BoundWorkers;
  return *workers;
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
  bound_workers().run(std::move(body));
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

namespace {

// One thread's pass over the work of run_each_within_bound. "each run lock"
// guards the fields; "stalled repos lock" is taken before it.
struct EachRun {
  std::mutex mutex;
  std::condition_variable ended_cv;
  size_t current = 0;                               // the work running, when running
  bool running = false;                             // work(current) has started and not ended
  std::chrono::steady_clock::time_point moved_at{};  // the last start or end of a work (or the queueing)
  bool ended = false;                               // the pass is over
  bool abandoned = false;                           // its caller stopped waiting for it
};

bool repo_stalled(const std::string& repo_dir) {
  std::lock_guard<std::mutex> hold(stalled_repos().mutex);
  return stalled_repos().repos.count(repo_dir) != 0;
}

}  // namespace

std::vector<bool> run_each_within_bound(const std::vector<std::string>& repo_dirs, std::chrono::milliseconds bound,
                                        std::function<void(size_t)> work) {
  // Written by the passes, read by the caller only for work that ended.
  auto results = std::make_shared<std::vector<char>>(repo_dirs.size(), 0);
  auto shared_work = std::make_shared<std::function<void(size_t)>>(std::move(work));
  auto dirs = std::make_shared<const std::vector<std::string>>(repo_dirs);
  size_t from = 0;
  while (from < dirs->size()) {
    auto run = std::make_shared<EachRun>();
    run->moved_at = std::chrono::steady_clock::now();
    bound_workers().run([run, results, shared_work, dirs, bound, from] {
      for (size_t i = from; i < dirs->size(); ++i) {
        if (repo_stalled((*dirs)[i])) continue;
        std::chrono::steady_clock::time_point deadline;
        {
          std::lock_guard<std::mutex> hold(run->mutex);
          if (run->abandoned) return;
          run->current = i;
          run->running = true;
          run->moved_at = std::chrono::steady_clock::now();
          deadline = run->moved_at + bound;
        }
        bool passed = false;
        {
          GitDeadlineScope scope(deadline);
          (*shared_work)(i);
          passed = scope.passed();
        }
        std::lock_guard<std::mutex> stalled_hold(stalled_repos().mutex);
        std::lock_guard<std::mutex> hold(run->mutex);
        run->running = false;
        run->moved_at = std::chrono::steady_clock::now();
        if (run->abandoned) {
          // Its caller gave up on this work and went on without it.
          stalled_repos().repos.erase((*dirs)[i]);
          return;
        }
        (*results)[i] = !passed;
      }
      std::lock_guard<std::mutex> hold(run->mutex);
      run->ended = true;
      run->ended_cv.notify_all();
    });

    // Waits for the pass to end, or for one work (or the wait for a thread)
    // to pass its bound; the pass is then abandoned and the rest go on anew.
    bool over = false;
    while (true) {
      std::unique_lock<std::mutex> hold(run->mutex);
      const auto give_up_at = run->moved_at + bound + kKillGrace;
      if (!run->ended && std::chrono::steady_clock::now() < give_up_at) {
        run->ended_cv.wait_until(hold, give_up_at);
        continue;
      }
      if (run->ended) {
        over = true;
        break;
      }
      const bool running = run->running;
      const size_t stuck = run->current;
      const auto moved_at = run->moved_at;
      hold.unlock();
      std::lock_guard<std::mutex> stalled_hold(stalled_repos().mutex);
      std::lock_guard<std::mutex> run_hold(run->mutex);
      if (run->ended || run->moved_at != moved_at) continue;  // it moved on meanwhile
      run->abandoned = true;
      if (!running) {
        // No thread came for the rest: they are not answered.
        over = true;
        break;
      }
      stalled_repos().repos.insert((*dirs)[stuck]);
      from = stuck + 1;
      break;
    }
    if (over) break;
  }
  return std::vector<bool>(results->begin(), results->end());
}

std::string repo_did_not_answer(std::chrono::milliseconds bound) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound + std::chrono::milliseconds(999));
  return "the repo did not answer within " + std::to_string(seconds.count()) +
         " s (a file git reads that blocks, or a stalled mount); its git was ended, and it is asked again at the "
         "next check";
}

}  // namespace orvel
