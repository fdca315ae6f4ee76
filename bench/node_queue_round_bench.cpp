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
//   bench_node_queue_round_bench [megabytes] [runs] [directory]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "node/mergequeue/queue_run.h"
#include "node/platform/hook_callbacks.h"
#include "oplog/file_op_log.h"
#include "oplog/signatures.h"
#include "queue/child_process.h"
#include "queue/differential_command.h"
#include "queue/local_executor.h"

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
  std::string dir, root, bare, tip;
  std::vector<std::string> proposals;
  double megabytes = 0;
  size_t files = 0;
};

Fixture generate(const std::string& dir, size_t megabytes) {
  Fixture f;
  f.dir = dir;
  f.root = dir + "/repos";
  std::string work = dir + "/work";
  fs::create_directories(work);
  git(work, {"init", "-q"});
  const size_t file_bytes = 50 * 1024;
  f.files = std::max<size_t>(megabytes * 1024 * 1024 / file_bytes, 20);
  for (size_t i = 0; i < f.files; ++i)
    write_file(work + "/dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt", text_file(file_bytes, i));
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
  f.bare = f.root + "/o/r.git";
  fs::create_directories(f.root + "/o");
  git(dir, {"clone", "-q", "--bare", work, f.bare});
  for (int p = 0; p < 20; ++p)
    git(f.bare, {"update-ref", "refs/for/main/p" + std::to_string(p), f.proposals[p]});
  fs::remove_all(work);
  git(f.bare, {"worktree", "add", "-q", "--detach", dir + "/script-wt", f.tip});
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
  git(f.bare, {"update-ref", "refs/heads/main", f.tip});
  record(platform, "refs/heads/main", f.tip);
  for (size_t p = 0; p < f.proposals.size(); ++p)
    record(platform, "refs/for/main/p" + std::to_string(p), f.proposals[p]);

  DifferentialCommand command;
  command.program = "true";
  QueueSettings settings{std::make_shared<const DifferentialCommand>(command), f.dir + "/queue"};
  QueueRunRequest request{f.root, &settings, std::make_shared<InFlightTargets>()};
  auto start = Clock::now();
  ApiReply reply = handle_queue_run(platform, request, R"({"repo":"o/r.git","branch":"main"})");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || !doc.is_object() || doc["merged"].size() != f.proposals.size() || !doc["stalled"].is_null())
    die("the round answered " + std::to_string(reply.status) + " " + reply.body);
  std::error_code ec;
  fs::remove(log, ec);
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
  std::vector<std::string> argv{"sh", f.dir + "/queue.sh", f.bare, f.dir + "/script-wt", f.dir + "/script-jobs", f.tip};
  argv.insert(argv.end(), f.proposals.begin(), f.proposals.end());
  auto start = Clock::now();
  run(argv, f.dir);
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
  std::string dir = parent + "/orvel-node-queue-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("mkdtemp in " + parent);

  auto gen_start = Clock::now();
  Fixture f = generate(dir, megabytes);
  double gen = std::chrono::duration<double>(Clock::now() - gen_start).count();
  std::ofstream(dir + "/queue.sh") << kScript;
  std::printf("repository: %.1f MB in %zu files, 20 proposals (generated in %.1f s)\n", f.megabytes, f.files, gen);
  std::printf("at most %zu CI jobs at once on this node\n", node_job_slots()->total());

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
