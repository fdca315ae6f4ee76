// The browse pages of a real orvel-node beside cgit on the same repository,
// in the same run, each figure printed with its aim:
//
//   bench_cgit_pages_bench [samples] [--big]
//
// The repository: 10,000 commits written by one `git fast-import`, each
// changing one file picked by a fixed pseudo-random sequence over a root of
// 200 entries (20 directories of 5 files, 179 files and README.md, which only
// the first commit writes, so a cold last-commit walk reads the whole
// history). With --big a second repository of 100,000 commits of the same
// shape is built for the first view of its front page (minutes to build).
//
// cgit runs as the CGI program it is, once per request, with CGIT_CONFIG,
// PATH_INFO and QUERY_STRING set and `cache-size=0`: its time is the whole
// run, spawn included. The node is timed over one keep-alive connection.
// Each figure is the median of `samples` requests (15 by default). Where
// /usr/lib/cgit/cgit.cgi is missing, cgit's side is skipped with a line
// saying so and the node's figures are printed alone.
//
// Aims (the node's median over cgit's):
//   front page, repeated view              <= 1.5 x cgit's tree of the root
//   front page, first view after a push    <= 4   x cgit's tree of the root
//   commits (100), commit, blob pages       <= 1.3 x cgit's log, commit, tree-of-file
//   100,000 commits: first front page view  <  1 s
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

constexpr const char* kCgit = "/usr/lib/cgit/cgit.cgi";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One cgit request: the CGI program run to its end, its output discarded.
// False when it could not run or did not answer 200.
bool cgit_request(const fs::path& config, const std::string& path_info, const std::string& query) {
  std::vector<std::string> env = {"CGIT_CONFIG=" + config.string(), "PATH_INFO=" + path_info,
                                  "QUERY_STRING=" + query,          "REQUEST_METHOD=GET",
                                  "GATEWAY_INTERFACE=CGI/1.1",      "SCRIPT_NAME=/",
                                  "SERVER_NAME=127.0.0.1",          "SERVER_PORT=80",
                                  "HTTP_HOST=127.0.0.1",            "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = kCgit;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, kCgit, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string head;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    if (head.size() < 256) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 256)));
  }
  ::close(out[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A CGI answer without a Status line is 200.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && head.find("Status: 404") == std::string::npos &&
         head.find("Status: 5") == std::string::npos;
}

std::optional<double> cgit_median(const fs::path& config, const std::string& path_info, const std::string& query,
                                  int samples) {
  std::vector<double> times;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    if (!cgit_request(config, path_info, query)) {
      std::printf("  cgit %s?%s failed\n", path_info.c_str(), query.c_str());
      return std::nullopt;
    }
    times.push_back(ms_since(t0));
  }
  return median(times);
}

double node_median(orvel::bench::Connection& c, const std::string& target, int samples, size_t* bytes = nullptr) {
  std::vector<double> times;
  std::string body;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    if (c.get(target, body) != 200) std::fprintf(stderr, "GET %s failed\n", target.c_str());
    times.push_back(ms_since(t0));
  }
  if (bytes != nullptr) *bytes = body.size();
  return median(times);
}

void print_pair(const char* what, double node_ms, std::optional<double> cgit_ms, const char* cgit_page, double aim) {
  if (!cgit_ms) {
    std::printf("%-44s node %8.1f ms   (cgit skipped)\n", what, node_ms);
    return;
  }
  if (aim <= 0) {
    std::printf("%-44s node %8.1f ms   cgit %-14s %7.1f ms   ratio %5.2f (no aim)\n", what, node_ms, cgit_page,
                *cgit_ms, node_ms / *cgit_ms);
    return;
  }
  std::printf("%-44s node %8.1f ms   cgit %-14s %7.1f ms   ratio %5.2f (aim <= %.1f)\n", what, node_ms, cgit_page,
              *cgit_ms, node_ms / *cgit_ms, aim);
}

// One commit on main changing one file, written straight into the bare
// repository (what a push of one commit leaves behind).
void push_one_commit(const fs::path& repo, int n) {
  const std::string stamp = " <b@example.invalid> " + std::to_string(1900000000 + n) + " +0000\n";
  const std::string text = "pushed " + std::to_string(n) + "\n";
  std::string stream = "commit refs/heads/main\nauthor B" + stamp + "committer B" + stamp;
  stream += "data 7\npushed\nfrom refs/heads/main^0\n";
  stream += "M 100644 inline file" + std::to_string(n % 179) + ".txt\ndata " + std::to_string(text.size()) + "\n" +
            text + "\n\n";
  if (run({"git", "--git-dir", repo.string(), "fast-import", "--quiet"}, stream) != 0) std::exit(1);
}

std::string rev_of(const fs::path& repo, const std::string& rev, const fs::path& work) {
  const fs::path out = work / "rev.txt";
  run({"git", "--git-dir", repo.string(), "rev-parse", rev}, "", out.string());
  std::ifstream in(out);
  std::string id;
  std::getline(in, id);
  return id;
}

// The first view of a front page on a node that has never shown it.
double first_view(const fs::path& root, const std::string& target) {
  orvel::testing::ServingNode node({root.string(), "0"}, "");
  if (node.port() == 0) std::exit(1);
  orvel::bench::Connection c(node.port());
  std::string body;
  const auto t0 = Clock::now();
  if (c.get(target, body) != 200) std::fprintf(stderr, "GET %s failed\n", target.c_str());
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 15;
  bool big = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--big") {
      big = true;
    } else {
      samples = std::max(1, std::atoi(argv[i]));
    }
  }
  char templ[] = "/tmp/orvel-cgit-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path work = templ;
  const fs::path root = work / "repos";
  const fs::path repo = root / "bench" / "repo.git";
  const auto t0 = Clock::now();
  orvel::bench::make_wide_history_repo(repo, 10000);
  std::printf("repository of 10,000 commits built in %.1f s; %d samples per figure\n", ms_since(t0) / 1000, samples);

  const bool have_cgit = ::access(kCgit, X_OK) == 0;
  const fs::path config = work / "cgitrc";
  {
    std::ofstream w(config);
    w << "cache-size=0\nvirtual-root=/\nmax-commit-count=100\nenable-commit-graph=0\nreadme=:README.md\n"
      << "repo.url=bench/repo\nrepo.path=" << repo.string() << "\n";
  }
  if (!have_cgit) std::printf("cgit is not installed (%s): its side is skipped\n", kCgit);
  auto cgit = [&](const std::string& path_info, const std::string& query = "") -> std::optional<double> {
    if (!have_cgit) return std::nullopt;
    return cgit_median(config, path_info, query, samples);
  };

  const std::string front = "/r/bench/repo";
  const std::optional<double> cgit_tree = cgit("/bench/repo/tree/");
  const std::optional<double> cgit_summary = cgit("/bench/repo/");
  if (cgit_summary) std::printf("cgit summary page: %.1f ms\n", *cgit_summary);

  // Cold: a node that has never shown the page, without and with the
  // commit-graph's changed-path filters.
  print_pair("front page, first view on a new node", first_view(root, front), cgit_tree, "tree", 0);
  run({"git", "--git-dir", repo.string(), "commit-graph", "write", "--reachable", "--changed-paths"});
  print_pair("  the same with a commit-graph", first_view(root, front), cgit_tree, "tree", 0);

  orvel::testing::ServingNode node({root.string(), "0"}, "");
  if (node.port() == 0) return 1;
  orvel::bench::Connection c(node.port());
  std::string body;
  c.get(front, body);
  size_t front_bytes = 0;
  print_pair("front page, repeated view", node_median(c, front, samples, &front_bytes), cgit_tree, "tree", 1.5);
  std::printf("  (front page %zu bytes)\n", front_bytes);

  std::vector<double> after_push;
  for (int i = 0; i < samples; ++i) {
    push_one_commit(repo, i);
    const auto p0 = Clock::now();
    if (c.get(front, body) != 200) std::fprintf(stderr, "front page after a push failed\n");
    after_push.push_back(ms_since(p0));
  }
  print_pair("front page, first view after a push", median(after_push), cgit_tree, "tree", 4.0);

  const std::string head = rev_of(repo, "main~3", work);
  print_pair("commits (100)", node_median(c, "/r/bench/repo/commits/main", samples), cgit("/bench/repo/log/"), "log",
             1.3);
  print_pair("one commit with its patch", node_median(c, "/r/bench/repo/commit/" + head, samples),
             cgit("/bench/repo/commit/", "id=" + head), "commit", 1.3);
  print_pair("one blob", node_median(c, "/r/bench/repo/blob/main/file1.txt", samples),
             cgit("/bench/repo/tree/file1.txt"), "tree-of-file", 1.3);

  if (big) {
    const fs::path big_root = work / "big";
    const fs::path big_repo = big_root / "bench" / "repo.git";
    const auto b0 = Clock::now();
    orvel::bench::make_wide_history_repo(big_repo, 100000);
    std::printf("repository of 100,000 commits built in %.1f s\n", ms_since(b0) / 1000);
    std::printf("%-44s node %8.1f ms   (aim < 1000 ms)\n", "100,000 commits: first front page view",
                first_view(big_root, front));
    run({"git", "--git-dir", big_repo.string(), "commit-graph", "write", "--reachable", "--changed-paths"});
    std::printf("%-44s node %8.1f ms   (aim < 1000 ms)\n", "  the same with a commit-graph",
                first_view(big_root, front));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
