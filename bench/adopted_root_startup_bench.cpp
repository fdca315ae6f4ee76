// Start-up of a node over a root of repositories placed before its first
// start: by default 1,000 bare repositories of 100 branches each (packed), the
// log empty. The first start adopts them and records every ref git holds in
// the log (100,000 ref ops and one attestation); the second finds the log and
// git agreeing. Each start is timed from exec to the serving line, and the
// first /readyz after it (which compares every served repository with the
// log) is timed too, and the next (the repositories' listings reused).
// Beside them, measured in the same run: `git
// for-each-ref` run once in every repository, one after another (the least a
// start that looks at every repository must spend).
//
//   bench_adopted_root_startup_bench [--repos N] [--refs M] [--dir DIR] [--node BINARY ...]
//
// --node times another build of orvel-node too (an older one, say), each on
// a fresh copy of the same root, beside this build's.
//
// Then, for each count of --moved (2,000 and 20,000 by default; 0 skips it):
// one repository of that many branches is adopted by a first start (which
// records them all), then every branch is moved one commit ahead (a commit
// of its own each, as pushes made while the node served without keys leave
// them) and the node started again with keys: that start finds git ahead
// of the log on every branch, asks git which way each differs and records
// git's values. Both starts are timed, side by side, and a third start
// beside them, over the same log with nothing to settle.
//
//   bench_adopted_root_startup_bench [--moved 2000,20000]
//
// Then, for each count of --forced (200 and 600 by default; 0 skips it): one
// repository of a --history of 100,000 commits (one line, made by git
// fast-import) and that many branches at its tip is adopted by a first
// start; then every branch is force-pushed to a commit of its own whose
// parent lies deeper and deeper in the history (as pushes made while the
// node served without keys leave them), and the node started again with
// keys: that start must find every branch diverged, which takes reading
// the history down to each branch's parent. Both starts are timed, with the
// node's peak resident memory (VmHWM) once it serves, and one GET
// /api/ref-agreement on the same root after the second. Beside them:
// `git merge-base --is-ancestor` both ways for the first 20 branches with
// the commit-graph the node wrote (git's own answer, per branch).
//
//   bench_adopted_root_startup_bench [--forced 200,600] [--history 100000]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/http_connection.h"
#include "support/node_until_serving.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `args` (no shell) in `dir`, its output to /dev/null; its exit status.
int run(const std::vector<std::string>& args, const std::string& dir, const std::string& input_file = {}) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bare repository of one commit and `refs` branches, all packed.
void make_template(const std::string& base, int refs) {
  const std::string work = base + "/work";
  const std::string bare = base + "/template.git";
  run({"git", "init", "-q", "-b", "main", work}, "");
  run({"git", "-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "--allow-empty", "-m", "one"},
      work);
  run({"git", "init", "-q", "--bare", bare}, "");
  run({"git", "push", "-q", bare, "HEAD:refs/heads/main"}, work);
  std::string lines;
  for (int i = 1; i < refs; ++i) lines += "create refs/heads/b" + std::to_string(i) + " refs/heads/main\n";
  const std::string input = base + "/refs.txt";
  std::FILE* f = std::fopen(input.c_str(), "w");
  std::fputs(lines.c_str(), f);
  std::fclose(f);
  run({"git", "update-ref", "--stdin"}, bare, input);
  run({"git", "pack-refs", "--all"}, bare);
}

void fill_root(const std::string& root, const std::string& template_repo, int repos) {
  fs::create_directories(root);
  for (int i = 0; i < repos; ++i) {
    const std::string owner = root + "/o" + std::to_string(i / 100);
    fs::create_directories(owner);
    fs::copy(template_repo, owner + "/r" + std::to_string(i) + ".git", fs::copy_options::recursive);
  }
}

struct Start {
  double serving = -1;  // exec to the serving line
  double readyz = -1;   // the first /readyz after it
  double readyz_again = -1;  // the next one, nothing having moved
  int ready_status = 0;
  size_t recorded_lines = 0;
};

Start start_node(const std::string& node, const std::string& root, const std::string& keys) {
  orvel::bench::NodeUntilServing started = orvel::bench::start_until_serving(node, root, keys);
  Start out;
  out.serving = started.serving;
  const std::string& seen = started.said;
  for (size_t at = seen.find("orvel: recorded "); at != std::string::npos; at = seen.find("orvel: recorded ", at + 1)) {
    ++out.recorded_lines;
  }
  if (out.serving >= 0) {
    orvel::bench::Connection c(started.port());
    std::string answer;
    const auto asked = std::chrono::steady_clock::now();
    out.ready_status = c.get("/readyz", answer);
    out.readyz = seconds_since(asked);
    const auto again = std::chrono::steady_clock::now();
    c.get("/readyz", answer);
    out.readyz_again = seconds_since(again);
  } else {
    std::fprintf(stderr, "the node did not serve:\n%s\n", seen.c_str());
  }
  started.stop();
  return out;
}

size_t count_lines(const std::string& said, const std::string& start) {
  size_t n = 0;
  for (size_t at = said.find(start); at != std::string::npos; at = said.find(start, at + 1)) ++n;
  return n;
}

// One repository of `refs` branches adopted, then every branch moved one
// commit ahead of the log, then started again: both starts timed.
bool moved_refs_starts(const std::string& node, const std::string& base, const std::string& keys, int refs) {
  const std::string dir = base + "/moved-" + std::to_string(refs);
  fs::create_directories(dir);
  make_template(dir, refs + 1);  // main and b1..b<refs>
  const std::string root = dir + "/root";
  fs::create_directories(root + "/o");
  const std::string repo = root + "/o/r.git";
  fs::copy(dir + "/template.git", repo, fs::copy_options::recursive);

  orvel::bench::NodeUntilServing adopted = orvel::bench::start_until_serving(node, root, keys);
  if (adopted.serving < 0) {
    std::fprintf(stderr, "the node did not serve:\n%s\n", adopted.said.c_str());
    return false;
  }
  const size_t recorded = count_lines(adopted.said, "orvel: recorded ");
  adopted.stop();

  // A commit of its own on every branch, made by one git fast-import.
  std::string stream;
  for (int i = 1; i <= refs; ++i) {
    const std::string msg = "ahead " + std::to_string(i) + "\n";
    stream += "commit refs/heads/b" + std::to_string(i) + "\ncommitter b <b@example.com> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg +
              "from refs/heads/main^0\n\n";
  }
  const std::string input = dir + "/ahead.fi";
  std::FILE* f = std::fopen(input.c_str(), "w");
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  if (run({"git", "fast-import", "--quiet"}, repo, input) != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    return false;
  }

  orvel::bench::NodeUntilServing moved = orvel::bench::start_until_serving(node, root, keys);
  if (moved.serving < 0) {
    std::fprintf(stderr, "the node did not serve:\n%s\n", moved.said.c_str());
    return false;
  }
  const size_t advanced = count_lines(moved.said, "orvel: advanced ");
  const size_t unreconciled = count_lines(moved.said, "orvel: UNRECONCILED ");
  int ready = 0;
  {
    orvel::bench::Connection c(moved.port());
    std::string answer;
    ready = c.get("/readyz", answer);
  }
  moved.stop();
  // The same log and refs again, nothing to settle: what replaying the log
  // and comparing the refs cost any start.
  orvel::bench::NodeUntilServing settled = orvel::bench::start_until_serving(node, root, keys);
  settled.stop();
  std::printf("  %6d branches: the start that adopted them %8.3f s (%zu recorded); the start after each moved one "
              "commit ahead %8.3f s (%zu advanced, %zu unreconciled, /readyz %d); the next, nothing to settle, "
              "%8.3f s\n",
              refs, adopted.serving, recorded, moved.serving, advanced, unreconciled, ready, settled.serving);
  std::fflush(stdout);
  fs::remove_all(dir);
  return true;
}

// The node's peak resident memory so far (VmHWM), in MiB.
double peak_mib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atof(line + 6);
  }
  std::fclose(f);
  return kib / 1024;
}

// Runs `args` in `dir` with `input` on its standard input; its exit status.
int run_with_input(const std::vector<std::string>& args, const std::string& dir, const std::string& base,
                   const std::string& input) {
  const std::string file = base + "/input.fi";
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  const int status = run(args, dir, file);
  fs::remove(file);
  return status;
}

// One repository of a `history`-commit line and `refs` branches at its tip,
// adopted; then every branch force-pushed to a commit of its own, and
// started again: both starts timed with the node's peak memory, and one
// ref agreement check after the second.
bool forced_refs_starts(const std::string& node, const std::string& base, const std::string& keys, int refs,
                        int history) {
  const std::string dir = base + "/forced-" + std::to_string(refs);
  const std::string root = dir + "/root";
  const std::string repo = root + "/o/r.git";
  fs::create_directories(root + "/o");
  run({"git", "init", "-q", "--bare", repo}, "");
  std::string stream;
  stream.reserve(static_cast<size_t>(history) * 120);
  for (int i = 1; i <= history; ++i) {
    const std::string msg = "c" + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter b <b@example.com> " +
              std::to_string(1500000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
  }
  for (int i = 1; i <= refs; ++i) stream += "reset refs/heads/b" + std::to_string(i) + "\nfrom :" + std::to_string(history) + "\n\n";
  const std::string marks = dir + "/marks";
  if (run_with_input({"git", "fast-import", "--quiet", "--export-marks=" + marks}, repo, dir, stream) != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    return false;
  }

  orvel::bench::NodeUntilServing adopted = orvel::bench::start_until_serving(node, root, keys);
  if (adopted.serving < 0) {
    std::fprintf(stderr, "the node did not serve:\n%s\n", adopted.said.c_str());
    return false;
  }
  const double adopted_peak = peak_mib(adopted.pid);
  const size_t recorded = count_lines(adopted.said, "orvel: recorded ");
  adopted.stop();

  // Branch i force-pushed to a commit of its own on the history's commit
  // i * history / (refs + 1): the deepest near the root.
  stream.clear();
  for (int i = 1; i <= refs; ++i) {
    const std::string msg = "forced " + std::to_string(i) + "\n";
    const int parent = std::max(1, static_cast<int>(static_cast<long>(i) * history / (refs + 1)));
    stream += "commit refs/heads/b" + std::to_string(i) + "\ncommitter b <b@example.com> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg +
              "from :" + std::to_string(parent) + "\n\n";
  }
  if (run_with_input({"git", "fast-import", "--quiet", "--force", "--import-marks=" + marks}, repo, dir, stream) != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    return false;
  }

  orvel::bench::NodeUntilServing forced = orvel::bench::start_until_serving(node, root, keys);
  if (forced.serving < 0) {
    std::fprintf(stderr, "the node did not serve:\n%s\n", forced.said.c_str());
    return false;
  }
  const double forced_peak = peak_mib(forced.pid);
  const size_t unreconciled = count_lines(forced.said, "orvel: UNRECONCILED ");
  const size_t advanced = count_lines(forced.said, "orvel: advanced ");
  double check = -1;
  int check_status = 0;
  size_t findings = 0;
  {
    orvel::bench::Connection c(forced.port());
    std::string answer;
    const auto asked = std::chrono::steady_clock::now();
    check_status = c.get("/api/ref-agreement", answer);
    check = seconds_since(asked);
    findings = count_lines(answer, "\"state\":\"diverged\"");
  }
  const double check_peak = peak_mib(forced.pid);
  forced.stop();

  // git's own answers, with the commit-graph the node keeps.
  run({"git", "commit-graph", "write", "--reachable", "--split", "--size-multiple=4"}, repo);
  const int sample = std::min(refs, 20);
  const auto git_started = std::chrono::steady_clock::now();
  for (int i = 1; i <= sample; ++i) {
    const std::string branch = "refs/heads/b" + std::to_string(i);
    run({"git", "merge-base", "--is-ancestor", "refs/heads/main", branch}, repo);
    run({"git", "merge-base", "--is-ancestor", branch, "refs/heads/main"}, repo);
  }
  const double git_per_ref = seconds_since(git_started) / sample;

  std::printf("  %4d branches over %d commits: the start that adopted them %8.3f s, peak %6.0f MiB (%zu recorded); "
              "the start after each was force-pushed %8.3f s, peak %6.0f MiB (%zu unreconciled, %zu advanced); "
              "GET /api/ref-agreement %7.3f s (%d, %zu diverged), peak then %6.0f MiB; git merge-base both ways "
              "%6.1f ms a branch (x%d: %6.2f s)\n",
              refs, history, adopted.serving, adopted_peak, recorded, forced.serving, forced_peak, unreconciled,
              advanced, check, check_status, findings, check_peak, git_per_ref * 1000, refs, git_per_ref * refs);
  std::fflush(stdout);
  fs::remove_all(dir);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int repos = 1000, refs = 100;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp ? tmp : "/tmp";
  std::vector<std::string> nodes = {ORVEL_NODE_BINARY};
  std::vector<int> moved = {2000, 20000};
  std::vector<int> forced = {200, 600};
  int history = 100000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repos" && i + 1 < argc) repos = std::atoi(argv[++i]);
    else if (arg == "--refs" && i + 1 < argc) refs = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--node" && i + 1 < argc) nodes.push_back(argv[++i]);
    else if (arg == "--history" && i + 1 < argc) history = std::max(2, std::atoi(argv[++i]));
    else if ((arg == "--moved" || arg == "--forced") && i + 1 < argc) {
      std::vector<int>& counts = arg == "--moved" ? moved : forced;
      counts.clear();
      for (const char* at = argv[++i]; *at;) {
        char* end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at) break;
        if (n > 0) counts.push_back(static_cast<int>(n));
        at = *end == ',' ? end + 1 : end;
      }
    }
  }
  const std::string base = dir + "/orvel-adopted-root-bench-" + std::to_string(::getpid());
  fs::create_directories(base);
  make_template(base, refs);
  const std::string keys = base + "/keys";
  std::fclose(std::fopen(keys.c_str(), "w"));
  std::printf("root: %d repositories of %d refs each, placed before the first start\n", repos, refs);

  // The floor: git asked for every repository's refs, one after another.
  {
    const std::string root = base + "/floor";
    fill_root(root, base + "/template.git", repos);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < repos; ++i) {
      run({"git", "for-each-ref", "--format=%(refname) %(objectname)"},
          root + "/o" + std::to_string(i / 100) + "/r" + std::to_string(i) + ".git");
    }
    std::printf("  git for-each-ref in every repository     %7.3f s  (the floor of a start that compares them all)\n",
                seconds_since(started));
    std::fflush(stdout);
    fs::remove_all(root);
  }
  for (const std::string& node : nodes) {
    const std::string root = base + "/root";
    fill_root(root, base + "/template.git", repos);
    std::printf("%s\n", node.c_str());
    for (const char* which : {"first start ", "second start"}) {
      const Start s = start_node(node, root, keys);
      if (s.serving < 0) return 1;
      std::printf("  %s: exec to serving %8.3f s, %6zu ref(s) recorded; /readyz %7.3f s (%d), again %7.3f s\n",
                  which, s.serving, s.recorded_lines, s.readyz, s.ready_status, s.readyz_again);
      std::fflush(stdout);
    }
    fs::remove_all(root);
  }
  std::printf("  aim: the second start within a few times the floor; the first start, which records every ref, "
              "in under a minute\n");
  if (!moved.empty()) {
    std::printf("one repository whose branches all moved one commit ahead while served without keys\n");
    for (const std::string& node : nodes) {
      std::printf("%s\n", node.c_str());
      for (int refs : moved) {
        if (!moved_refs_starts(node, base, keys, refs)) return 1;
      }
    }
    std::printf("  aim: the start after the moves costs about what the start that recorded the same refs did\n");
  }
  if (!forced.empty()) {
    std::printf("one repository whose branches were all force-pushed over a deep history while served without keys\n");
    for (const std::string& node : nodes) {
      std::printf("%s\n", node.c_str());
      for (int refs : forced) {
        if (!forced_refs_starts(node, base, keys, refs, history)) return 1;
      }
    }
    std::printf("  aim: the start after the force-pushes within a few times git's own answers, its memory near the "
                "adopting start's\n");
  }
  fs::remove_all(base);
  return 0;
}
