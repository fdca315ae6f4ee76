// Time of one node-wide /api/search from a real orvel-node on loopback,
// beside a shell script that runs the same git commands, in the same run:
//
//   bench_search_api_bench [seconds-per-side] [rounds]
//
// The node's root holds 20 repositories of 2,000 files each (40 directories
// of 50 files of ten short lines, and 30 commits of history); in each, three
// files and one commit message hold the term "quokka", so the search finds a
// few hits per repository. The git commands of one search are recorded from a
// node whose PATH starts with a recording `git`; the script repeats them with
// the pages' git environment and its output sent to /dev/null. Then one
// connection asks for /api/search?q=quokka back to back for the given time
// (5 s by default), and the script runs back to back for the same time. The
// two sides alternate for a number of rounds (3 by default); each round's
// figures and the median ratio of the search's time to the script's are
// printed. Aim: at most 1.20.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/git_recording.h"
#include "support/http_connection.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::bench::run;

constexpr int kRepositories = 20;
constexpr int kDirectories = 40;
constexpr int kFilesPerDirectory = 50;  // 2,000 files
constexpr int kCommits = 30;
constexpr const char* kTarget = "/api/search?q=quokka";

std::string blob_data(const std::string& bytes) { return "data " + std::to_string(bytes.size()) + "\n" + bytes + "\n"; }

std::string file_text(int repo, int dir, int file) {
  std::string text;
  for (int line = 0; line < 10; ++line) {
    text += "repo " + std::to_string(repo) + " dir " + std::to_string(dir) + " file " + std::to_string(file) +
            " line " + std::to_string(line) + ": some ordinary words\n";
  }
  if ((dir * kFilesPerDirectory + file) % 700 == 13) text += "the quokka is here\n";  // three files
  return text;
}

// One repository, written by one fast-import run.
void make_repo(const fs::path& repo, int index) {
  fs::create_directories(repo.parent_path());
  if (run({"git", "init", "-q", "--bare", "--initial-branch=main", repo.string()}) != 0) std::exit(1);
  std::string stream;
  for (int c = 0; c < kCommits; ++c) {
    const std::string stamp = " <b@example.invalid> " + std::to_string(1600000000 + c * 60) + " +0000\n";
    const std::string message = c == kCommits / 2 ? "Teach the quokka\n" : "change " + std::to_string(c) + "\n";
    stream += "commit refs/heads/main\nauthor B" + stamp + "committer B" + stamp + blob_data(message);
    if (c == 0) {
      for (int d = 0; d < kDirectories; ++d) {
        for (int f = 0; f < kFilesPerDirectory; ++f) {
          stream += "M 100644 inline dir" + std::to_string(d) + "/file" + std::to_string(f) + ".txt\n" +
                    blob_data(file_text(index, d, f));
        }
      }
    } else {
      stream += "M 100644 inline CHANGES\n" + blob_data("change " + std::to_string(c) + "\n");
    }
    stream += "\n";
  }
  if (run({"git", "--git-dir", repo.string(), "fast-import", "--quiet"}, stream) != 0) std::exit(1);
}

// Seconds per search over `seconds`, one request after the other.
double search_time(uint16_t port, double seconds, std::string& body) {
  orvel::bench::Connection c(port);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  int done = 0;
  while (Clock::now() < end || done == 0) {
    if (c.get(kTarget, body) != 200) {
      std::fprintf(stderr, "a search failed: %s\n", body.c_str());
      std::exit(1);
    }
    ++done;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / done;
}

double script_time(const fs::path& script, double seconds) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  int done = 0;
  while (Clock::now() < end || done == 0) {
    run({"/bin/sh", script.string()});
    ++done;
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / done;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char templ[] = "/tmp/orvel-search-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path work = templ;
  const fs::path root = work / "repos";
  const auto t0 = Clock::now();
  for (int i = 0; i < kRepositories; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "bench/repo%02d.git", i);
    make_repo(root / name, i);
  }
  std::printf("%d repositories of %d files built in %.1f s\n", kRepositories, kDirectories * kFilesPerDirectory,
              std::chrono::duration<double>(Clock::now() - t0).count());

  const std::string script_text = orvel::bench::record_git_script(root, work, [](uint16_t port) {
    orvel::bench::Connection c(port);
    std::string body;
    return c.get(kTarget, body) == 200;
  });
  const fs::path script = work / "search.sh";
  {
    std::ofstream w(script);
    w << script_text;
  }
  std::printf("one node-wide search runs %d git commands\n", orvel::bench::script_commands(script_text));

  orvel::testing::ServingNode node({root.string(), "0"}, "");
  if (node.port() == 0) return 1;
  std::vector<double> ratios;
  for (int r = 1; r <= rounds; ++r) {
    std::string body;
    const double search = search_time(node.port(), seconds, body);
    const double shell = script_time(script, seconds);
    ratios.push_back(search / shell);
    std::printf("round %d: /api/search %.1f ms (%zu bytes); script %.1f ms; search/script time %.2f\n", r,
                1000.0 * search, body.size(), 1000.0 * shell, ratios.back());
    if (r == 1) std::printf("  answer begins: %.160s\n", body.c_str());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median search/script time %.2f over %d rounds (aim <= 1.20)\n", ratios[ratios.size() / 2], rounds);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
