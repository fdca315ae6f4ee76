// One merge-queue round against the shell script it replaces.
//
// A repository of about 50 MB (text files of 50 KiB) is generated once, with
// 20 proposal branches that each change a file of their own, so every
// proposal merges cleanly. Then, alternately and several times:
//   - the round: a MergeQueue with the git speculator, the local executor
//     running the CI command `true` for every speculative state, checks and
//     landings going to an in-memory sequencer that accepts everything;
//   - the script: sh doing what the round does at the least, on the same
//     repository: for each proposal a merge onto the previous one, a
//     rev-parse, a worktree add, `true` in it, and a worktree remove.
// Printed: the median and fastest of each, how a round splits between the
// git speculator and the executor, and the ratio of the medians (the aim: the
// round within 1.3 times the script).
//
//   bench_queue_round_bench [megabytes] [runs] [directory]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "queue/git_speculator.h"
#include "queue/local_executor.h"
#include "queue/merge_queue.h"
#include "queue/queue_git.h"
#include "support/queue_bench_repo.h"

namespace {

using namespace orvel;
using namespace orvel::bench;

struct Fixture {
  std::string root, worktree, jobs;
  QueueBenchRepo repo;
};

Fixture generate(const std::string& root, size_t megabytes) {
  Fixture f;
  f.root = root;
  f.repo = make_queue_bench_repo(root, root + "/repo.git", megabytes);
  f.worktree = root + "/speculation";
  f.jobs = root + "/jobs";
  git(f.repo.bare, {"worktree", "add", "-q", "--detach", f.worktree, f.repo.tip});
  fs::permissions(root, fs::perms::all);
  return f;
}

// Accepts every op, as a sequencer with nothing to refuse would.
class AcceptingSubmitter final : public QueueSubmitter {
 public:
  uint64_t seq = 0;
  Result<QueueLanding, std::string> submit(const std::string&, std::string payload, std::optional<Witness>) override {
    return QueueLanding{seq++, blake3_content_hash(payload)};
  }
};

// Time spent in the merge backend and in the executor, summed over a round.
struct Split {
  double speculation = 0;  // speculate, fingerprints, ancestor checks
  double jobs = 0;         // worktree adds, job runs, worktree removals
};

class TimedSpeculator final : public Speculator {
 public:
  TimedSpeculator(std::string worktree, Split& split) : inner_(std::move(worktree)), split_(split) {}
  std::string name() const override { return inner_.name(); }
  SpeculationOutcome speculate(const std::string& base, const std::string& state, const std::string& subject) override {
    return timed([&] { return inner_.speculate(base, state, subject); });
  }
  std::string diff_fingerprint(const QueueEntry& e) override { return timed([&] { return inner_.diff_fingerprint(e); }); }
  ContentHash state_id(const std::string& state) override { return inner_.state_id(state); }
  bool already_contains(const std::string& tip, const std::string& subject) override {
    return timed([&] { return inner_.already_contains(tip, subject); });
  }

 private:
  template <class F>
  std::invoke_result_t<F> timed(F f) {
    auto start = Clock::now();
    auto r = f();
    split_.speculation += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }
  GitSpeculator inner_;
  Split& split_;
};

class TimedExecutor final : public JobExecutor {
 public:
  TimedExecutor(LocalExecutor& inner, Split& split) : inner_(inner), split_(split) {}
  std::vector<JobOutcome> run_jobs(const std::vector<DifferentialJob>& jobs) override {
    auto start = Clock::now();
    std::vector<JobOutcome> r = inner_.run_jobs(jobs);
    split_.jobs += std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }

 private:
  LocalExecutor& inner_;
  Split& split_;
};

double time_round(const Fixture& f, Split& split) {
  auto start = Clock::now();
  MergeQueue q(f.repo.tip, std::make_unique<TimedSpeculator>(f.worktree, split));
  q.job_settings.command = {"true"};
  q.job_settings.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::string("o/r.git:refs/heads/main"), nullptr};
  for (uint64_t i = 0; i < f.repo.proposals.size(); ++i)
    q.pending.push_back(QueueEntry{"o/r.git:refs/for/main/p" + std::to_string(i), f.repo.tip, f.repo.proposals[i], {}, i + 1});
  LocalExecutor local(f.repo.bare, f.jobs);
  TimedExecutor executor(local, split);
  AcceptingSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.merged.size() != f.repo.proposals.size() || r.stalled)
    die("the round landed " + std::to_string(r.merged.size()) + (r.stalled ? " and stalled: " + *r.stalled : ""));
  return seconds;
}

double time_script(const Fixture& f) {
  return time_queue_script(f.root + "/queue.sh", f.repo, f.worktree, f.jobs + "-script", f.root);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string parent = argc > 3 ? argv[3] : fs::temp_directory_path().string();
  std::string root = parent + "/orvel-queue-bench-XXXXXX";
  if (!::mkdtemp(root.data())) die("mkdtemp in " + parent);

  auto gen_start = Clock::now();
  Fixture f = generate(root, megabytes);
  double gen = std::chrono::duration<double>(Clock::now() - gen_start).count();
  write_queue_script(root + "/queue.sh");
  std::printf("repository: %.1f MB in %zu files, 20 proposals (generated in %.1f s)\n", f.repo.megabytes, f.repo.files, gen);
  std::optional<JobIdentity> who = default_job_identity();
  std::printf("jobs run as %s, at most %u at once\n",
              who ? ("uid " + std::to_string(who->uid) + " gid " + std::to_string(who->gid)).c_str() : "the node's user",
              default_job_parallelism());

  std::vector<double> rounds, scripts;
  Split split;
  (void)time_script(f);  // warm the caches once for both
  for (int i = 0; i < runs; ++i) {
    scripts.push_back(time_script(f));
    rounds.push_back(time_round(f, split));
  }
  double round_median = median(rounds), script_median = median(scripts);
  std::printf("queue round  (20 merges, 20 jobs `true`, 20 checks, 20 landings): median %.3f s, fastest %.3f s\n",
              round_median, *std::min_element(rounds.begin(), rounds.end()));
  std::printf("  of a round, on average: %.3f s in the git speculator, %.3f s in the executor (worktrees and jobs)\n",
              split.speculation / runs, split.jobs / runs);
  std::printf("shell script (20 merges, 20 worktree adds and removes):          median %.3f s, fastest %.3f s\n",
              script_median, *std::min_element(scripts.begin(), scripts.end()));
  std::printf("round / script: %.2f (aim: at most 1.30)\n", round_median / script_median);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
