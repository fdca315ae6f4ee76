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
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/utf8.h"
#include "queue/child_process.h"
#include "queue/git_speculator.h"
#include "queue/local_executor.h"
#include "queue/merge_queue.h"
#include "queue/queue_git.h"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "queue_round_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string run(const std::vector<std::string>& argv, const std::string& dir) {
  Result<CapturedRun, IoError> r = run_captured(argv, process_environment(), dir);
  if (!r) die("spawn " + argv[0] + ": " + r.error().text());
  if (!r->exited_zero()) die(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + r->err);
  return std::string(trim_unicode_white_space(r->out));
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lines of pseudo-random words: text git compresses about as well as source.
std::string text_file(size_t bytes, uint64_t seed) {
  static const char* words[] = {"queue", "merge", "train", "state", "commit", "branch", "proposal", "check",
                                "landing", "worktree", "job", "node", "view", "op", "log", "digest"};
  std::string out;
  out.reserve(bytes + 64);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += words[x % 16];
    out += (x >> 8) % 9 == 0 ? '\n' : ' ';
  }
  out.push_back('\n');
  return out;
}

struct Fixture {
  std::string root, bare, worktree, jobs, tip;
  std::vector<std::string> proposals;
  double megabytes = 0;
  size_t files = 0;
};

Fixture generate(const std::string& root, size_t megabytes) {
  Fixture f;
  f.root = root;
  std::string work = root + "/work";
  fs::create_directories(work);
  git(work, {"init", "-q"});
  const size_t file_bytes = 50 * 1024;
  f.files = std::max<size_t>(megabytes * 1024 * 1024 / file_bytes, 20);
  for (size_t i = 0; i < f.files; ++i) {
    write_file(work + "/dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt", text_file(file_bytes, i));
  }
  f.megabytes = static_cast<double>(f.files * file_bytes) / (1024.0 * 1024.0);
  git(work, {"add", "-A"});
  git(work, {"commit", "-q", "-m", "base"});
  f.tip = git(work, {"rev-parse", "HEAD"});
  for (int p = 0; p < 20; ++p) {
    std::string branch = "p" + std::to_string(p);
    git(work, {"checkout", "-q", "-b", branch, f.tip});
    std::string file = work + "/dir" + std::to_string(p) + "/file" + std::to_string(p) + ".txt";
    std::ofstream(file, std::ios::app) << "change of proposal " << p << "\n";
    git(work, {"commit", "-q", "-am", "proposal " + branch});
    f.proposals.push_back(git(work, {"rev-parse", "HEAD"}));
  }
  git(work, {"checkout", "-q", "main"});
  f.bare = root + "/repo.git";
  git(root, {"clone", "-q", "--bare", work, f.bare});
  fs::remove_all(work);
  f.worktree = root + "/speculation";
  f.jobs = root + "/jobs";
  git(f.bare, {"worktree", "add", "-q", "--detach", f.worktree, f.tip});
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
  MergeQueue q(f.tip, std::make_unique<TimedSpeculator>(f.worktree, split));
  q.job_settings.command = {"true"};
  q.job_settings.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::string("o/r.git:refs/heads/main"), nullptr};
  for (uint64_t i = 0; i < f.proposals.size(); ++i)
    q.pending.push_back(QueueEntry{"o/r.git:refs/for/main/p" + std::to_string(i), f.tip, f.proposals[i], {}, i + 1});
  LocalExecutor local(f.bare, f.jobs);
  TimedExecutor executor(local, split);
  AcceptingSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.merged.size() != f.proposals.size() || r.stalled)
    die("the round landed " + std::to_string(r.merged.size()) + (r.stalled ? " and stalled: " + *r.stalled : ""));
  return seconds;
}

const char* kScript = R"(set -e
repo=$1; wt=$2; jobs=$3; tip=$4; shift 4
cd "$wt"
git checkout -q --detach --force "$tip"
mkdir -p "$jobs"
i=0
for p in "$@"; do
  git -c user.name=q -c user.email=q@example.invalid merge --no-ff -q -m "merge $p" "$p"
  h=$(git rev-parse HEAD)
  git -C "$repo" worktree add --detach --quiet "$jobs/$h-$i" "$h"
  (cd "$jobs/$h-$i" && true)
  git -C "$repo" worktree remove --force "$jobs/$h-$i"
  i=$((i+1))
done
)";

double time_script(const Fixture& f) {
  std::vector<std::string> argv{"sh", f.root + "/queue.sh", f.bare, f.worktree, f.jobs + "-script", f.tip};
  argv.insert(argv.end(), f.proposals.begin(), f.proposals.end());
  auto start = Clock::now();
  run(argv, f.root);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
  std::ofstream(root + "/queue.sh") << kScript;
  std::printf("repository: %.1f MB in %zu files, 20 proposals (generated in %.1f s)\n", f.megabytes, f.files, gen);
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
