// One merge-queue round as the node runs it, against the shell script doing
// its git work.
//
// A repository of about 50 MB (text files of 50 KiB) under a repository
// root, with 20 proposals that each change a file of their own, so every
// proposal merges cleanly. Each run starts a platform over a fresh op log
// (the real sequencer, decider and fsync), records the branch and the 20
// proposal refs the way pushes do, puts git's branch back at the base, and
// times handle_queue_run with the CI command `true`: 20 merges, 20 job
// worktrees and jobs, 20 signed checks, 20 signed landings and 20 git
// update-refs. Beside it, the same run times sh doing 20 merges and 20
// worktree adds and removes on the same repository. Printed: the medians,
// the fastest runs and their ratio (the aim: the round within 1.3 times the
// script).
//
// Under a root node the jobs run as `nobody`, one at a time, unless a range
// of job uids is given (--queue-job-uids); `proposals` takes the first ones
// of the 20 only.
//
//   bench_node_queue_round_bench [megabytes] [runs] [directory] [proposals] [job uid range]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/mergequeue/queue_run.h"
#include "queue/job_users.h"
#include "node/platform/hook_callbacks.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "queue/differential_command.h"
#include "queue/local_executor.h"
#include "support/queue_bench_repo.h"

namespace {

// The proposals a round takes and the job users it lends (the command line's).
size_t g_proposals = 20;
std::shared_ptr<orvel::JobUsers> g_job_users;

using namespace orvel;
using namespace orvel::bench;

struct Fixture {
  std::string dir, root;
  QueueBenchRepo repo;
};

Fixture generate(const std::string& dir, size_t megabytes) {
  Fixture f;
  f.dir = dir;
  f.root = dir + "/repos";
  f.repo = make_queue_bench_repo(dir, f.root + "/o/r.git", megabytes);
  for (size_t p = 0; p < std::min(g_proposals, f.repo.proposals.size()); ++p)
    git(f.repo.bare, {"update-ref", "refs/for/main/p" + std::to_string(p), f.repo.proposals[p]});
  git(f.repo.bare, {"worktree", "add", "-q", "--detach", dir + "/script-wt", f.repo.tip});
  fs::permissions(dir, fs::perms::all);
  return f;
}

void record(const PlatformState& platform, const std::string& ref, const std::string& commit) {
  nlohmann::json b = {{"repo", "o/r.git"}, {"refname", ref}, {"old", std::string(40, '0')}, {"new", commit},
                      {"user", "bench"},   {"cert_status", ""}, {"signer", ""}};
  ApiReply r = handle_git_update(platform, default_governance_services(), b.dump());
  if (r.status != 200) die("recording " + ref + ": " + r.body);
}

double time_round(const Fixture& f, int run_number) {
  const std::string log = f.dir + "/ops-" + std::to_string(run_number) + ".jsonl";
  const std::string keys = f.dir + "/keys";
  write_file(keys, "");
  auto opened = open_op_log(log);
  if (!opened) die("open op log");
  auto started = start_sequencer(KeyRing{}, std::move(*opened), node_signing_key(std::string(32, '\x01')), keys,
                                 std::nullopt);
  if (!started) die("start_sequencer: " + started.error());
  PlatformState platform = std::move(*started);
  git(f.repo.bare, {"update-ref", "refs/heads/main", f.repo.tip});
  record(platform, "refs/heads/main", f.repo.tip);
  for (size_t p = 0; p < std::min(g_proposals, f.repo.proposals.size()); ++p)
    record(platform, "refs/for/main/p" + std::to_string(p), f.repo.proposals[p]);

  DifferentialCommand command;
  command.program = "true";
  QueueSettings settings{std::make_shared<const DifferentialCommand>(command), f.dir + "/queue"};
  settings.job_users = g_job_users;
  QueueRunRequest request{f.root, &settings, std::make_shared<InFlightTargets>()};
  auto start = Clock::now();
  ApiReply reply = handle_queue_run(platform, request, R"({"repo":"o/r.git","branch":"main"})");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !doc.is_object() || doc["merged"].size() != std::min(g_proposals, f.repo.proposals.size()) ||
      !doc["stalled"].is_null())
    die("the round answered " + std::to_string(reply.status) + " " + reply.body);
  std::error_code ec;
  fs::remove(log, ec);
  return seconds;
}

double time_script(const Fixture& f) {
  return time_queue_script(f.dir + "/queue.sh", f.repo, f.dir + "/script-wt", f.dir + "/script-jobs", f.dir);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string parent = argc > 3 ? argv[3] : fs::temp_directory_path().string();
  if (argc > 4) g_proposals = std::strtoul(argv[4], nullptr, 10);
  if (argc > 5) {
    Result<JobUidRange, std::string> range = parse_job_uid_range(argv[5]);
    if (!range) die(range.error());
    g_job_users = JobUsers::dedicated(*range);
  }
  std::string dir = parent + "/orvel-node-queue-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp in " + parent);

  auto gen_start = Clock::now();
  Fixture f = generate(dir, megabytes);
  double gen = std::chrono::duration<double>(Clock::now() - gen_start).count();
  write_queue_script(dir + "/queue.sh");
  std::printf("repository: %.1f MB in %zu files, 20 proposals (generated in %.1f s)\n", f.repo.megabytes,
              f.repo.files, gen);
  std::printf("at most %zu CI jobs at once on this node; jobs run as %s; %zu proposals\n", node_job_slots()->total(),
              g_job_users ? "a uid of their own each" : "nobody under root (one at a time), else the node's user",
              std::min(g_proposals, f.repo.proposals.size()));

  std::vector<double> rounds, scripts;
  (void)time_script(f);  // warm the caches once for both
  for (int i = 0; i < runs; ++i) {
    scripts.push_back(time_script(f));
    rounds.push_back(time_round(f, i));
  }
  double round_median = median(rounds), script_median = median(scripts);
  std::printf("node round   (20 merges, 20 jobs `true`, 40 signed ops, 20 update-refs): median %.3f s, fastest %.3f s\n",
              round_median, *std::min_element(rounds.begin(), rounds.end()));
  std::printf("shell script (20 merges, 20 worktree adds and removes):                 median %.3f s, fastest %.3f s\n",
              script_median, *std::min_element(scripts.begin(), scripts.end()));
  std::printf("round / script: %.2f (aim: at most 1.30)\n", round_median / script_median);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
