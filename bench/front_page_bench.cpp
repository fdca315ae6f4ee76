// Requests per second of a repository's front page from a real orvel-node on
// loopback, beside a shell script that runs the same git commands the page
// runs, in the same run:
//
//   bench_front_page_bench [seconds-per-side] [rounds]
//
// The repository: 10,000 commits, each changing one file picked by a fixed
// pseudo-random sequence, over a root of 200 entries (20 directories of 5
// files, 179 files and README.md), so the newest 400 commits leave some
// entries untouched and the page makes its capped follow-up runs.
//
// The git commands are recorded from one request to a node whose PATH starts
// with a recording `git` (it logs its arguments, then runs the real git);
// the script repeats them with the page runner's environment and its output
// sent to /dev/null. Then 4 keep-alive connections fetch the front page back
// to back for the given time (5 s by default), and 4 workers run the script
// back to back for the same time. The two sides alternate for a number of
// rounds (3 by default); the figures of each round and the median ratio of
// the page's time per view to the script's time per run are printed. Aim:
// at most 1.3.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/git_recording.h"
#include "support/http_connection.h"
#include "support/serving_node.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::run;

constexpr int kCommits = 10000;
constexpr int kDirectories = 20;
constexpr int kFilesPerDirectory = 5;
constexpr int kRootFiles = 179;  // with the directories and README.md: 200 entries
constexpr int kConnections = 4;

std::string blob_data(const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }

// The repository, written by one fast-import run.
void make_repo(const fs::path& repo) {
  fs::create_directories(repo.parent_path());
  if (run({"git", "init", "-q", "--bare", "--initial-branch=main", repo.string()}) != 0) std::exit(1);
  std::vector<std::string> paths;
  for (int d = 0; d < kDirectories; ++d) {
    for (int f = 0; f < kFilesPerDirectory; ++f) paths.push_back("dir" + std::to_string(d) + "/file" + std::to_string(f) + ".c");
  }
  for (int f = 0; f < kRootFiles; ++f) paths.push_back("file" + std::to_string(f) + ".txt");
  std::string readme = "# Bench\n\nA repository for the front page benchmark.\n\n";
  for (int i = 0; i < 40; ++i) readme += "- item " + std::to_string(i) + " with [a link](dir" + std::to_string(i % kDirectories) + ")\n";
  std::string stream;
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < kCommits; ++i) {
    const std::string stamp = " <b@example.invalid> " + std::to_string(1600000000 + i * 60) + " +0000\n";
    stream += "commit refs/heads/main\nauthor B" + stamp + "committer B" + stamp;
    stream += blob_data("change " + std::to_string(i) + "\n");
    if (i == 0) {
      for (const std::string& p : paths) stream += "M 100644 inline " + p + "\n" + blob_data("first\n");
      stream += "M 100644 inline README.md\n" + blob_data(readme);
    } else {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::string& p = paths[(seed >> 33) % paths.size()];
      stream += "M 100644 inline " + p + "\n" + blob_data("change " + std::to_string(i) + "\n");
    }
    stream += "\n";
  }
  if (run({"git", "--git-dir", repo.string(), "fast-import", "--quiet"}, stream) != 0) std::exit(1);
}

// The git commands of one front page, as a script.
std::string record_commands(const fs::path& root, const fs::path& work) {
  const std::string script = orvel::bench::record_git_script(root, work, [](uint16_t port) {
    orvel::bench::Connection c(port);
    std::string body;
    return c.get("/r/bench/repo", body) == 200;
  });
  std::printf("one front page runs %d git commands:\n%s\n", orvel::bench::script_commands(script), script.c_str());
  return script;
}

double page_rate(uint16_t port, double seconds, size_t& bytes) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::atomic<size_t> size{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      orvel::bench::Connection c(port);
      std::string body;
      while (Clock::now() < end) {
        if (c.get("/r/bench/repo", body) != 200) failed = true;
        size = body.size();
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) std::fprintf(stderr, "a front page request failed\n");
  bytes = size;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double script_rate(const fs::path& script, double seconds) {
  std::atomic<uint64_t> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        run({"/bin/sh", script.string()});
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char templ[] = "/tmp/orvel-front-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path work = templ;
  const fs::path root = work / "repos";
  const auto t0 = Clock::now();
  make_repo(root / "bench" / "repo.git");
  std::printf("repository of %d commits built in %.1f s\n", kCommits,
              std::chrono::duration<double>(Clock::now() - t0).count());
  const fs::path script = work / "front-page.sh";
  {
    std::ofstream w(script);
    w << record_commands(root, work);
  }

  orvel::testing::ServingNode node({root.string(), "0"}, "");
  if (node.port() == 0) return 1;
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    size_t bytes = 0;
    const double pages = page_rate(node.port(), seconds, bytes);
    const double scripts = script_rate(script, seconds);
    ratios.push_back(scripts / pages);
    std::printf("round %d: front page %.1f req/s (%zu bytes, %.2f ms each over %d connections); "
                "script %.1f runs/s (%.2f ms each); page/script time %.2f\n",
                r, pages, bytes, 1000.0 * kConnections / pages, kConnections, scripts,
                1000.0 * kConnections / scripts, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median page/script time %.2f over %d rounds (aim <= 1.30)\n", ratios[ratios.size() / 2], rounds);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
