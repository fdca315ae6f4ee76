// What the merge-queue benchmarks share: a generated repository of about N
// MB (text files of 50 KiB) with 20 proposal commits that each change a file
// of their own, so every proposal merges cleanly; the shell script that does
// a round's git work at the least (20 merges, each checked out into a job
// worktree, `true` run in it, the worktree removed); and small helpers.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "queue/child_process.h"

namespace orvel::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// Runs argv in dir and answers its trimmed standard output; ends the bench
// when it fails.
inline std::string run(const std::vector<std::string>& argv, const std::string& dir) {
  Result<CapturedRun, IoError> r = run_captured(argv, process_environment(), dir);
  if (!r) die("spawn " + argv[0] + ": " + r.error().text());
  if (!r->exited_zero()) die(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + r->err);
  return std::string(trim_unicode_white_space(r->out));
}

inline std::string git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, dir);
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Lines of pseudo-random words: text git compresses about as well as source.
inline std::string text_file(size_t bytes, uint64_t seed) {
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

struct QueueBenchRepo {
  std::string bare;                    // the bare repository
  std::string tip;                     // its main
  std::vector<std::string> proposals;  // 20 commits on the tip
  double megabytes = 0;
  size_t files = 0;
};

// Generates the repository in `scratch`/work and clones it bare to `bare`
// (the work clone is removed again).
inline QueueBenchRepo make_queue_bench_repo(const std::string& scratch, const std::string& bare, size_t megabytes) {
  QueueBenchRepo f;
  const std::string work = scratch + "/work";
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
    std::string branch = std::to_string(p);
    branch.insert(branch.begin(), 'p');
    git(work, {"checkout", "-q", "-b", branch, f.tip});
    std::string file = work + "/dir" + std::to_string(p) + "/file" + std::to_string(p) + ".txt";
    std::ofstream(file, std::ios::app) << "change of proposal " << p << "\n";
    git(work, {"commit", "-q", "-am", "proposal " + branch});
    f.proposals.push_back(git(work, {"rev-parse", "HEAD"}));
  }
  git(work, {"checkout", "-q", "main"});
  fs::create_directories(fs::path(bare).parent_path());
  git(scratch, {"clone", "-q", "--bare", work, bare});
  fs::remove_all(work);
  f.bare = bare;
  return f;
}

// The script's git work for one round, run by sh from `script` (written by
// write_queue_script).
inline constexpr const char* kQueueScript = R"(set -e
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

inline void write_queue_script(const std::string& script) { std::ofstream(script) << kQueueScript; }

// Seconds the script takes for the 20 proposals, merging in the worktree
// `worktree` (of the bare repository) and adding job worktrees under `jobs`.
inline double time_queue_script(const std::string& script, const QueueBenchRepo& f, const std::string& worktree,
                                const std::string& jobs, const std::string& cwd) {
  std::vector<std::string> argv{"sh", script, f.bare, worktree, jobs, f.tip};
  argv.insert(argv.end(), f.proposals.begin(), f.proposals.end());
  auto start = Clock::now();
  run(argv, cwd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace orvel::bench
