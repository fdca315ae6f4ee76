// Requests per second of a repository's front page from a real orvel-node on
// loopback, beside a shell script that runs the same git commands the page
// runs, in the same run:
//
//   bench_front_page_bench [seconds-per-side] [rounds]
//
// The repository: 10,000 commits over a root of 200 entries
// (support/wide_history_repo.h).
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
#include "support/wide_history_repo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::run;

constexpr int kCommits = 10000;
constexpr int kConnections = 4;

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
  orvel::bench::make_wide_history_repo(root / "bench" / "repo.git", kCommits);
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
