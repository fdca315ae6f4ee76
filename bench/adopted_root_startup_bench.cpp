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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  int repos = 1000, refs = 100;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp ? tmp : "/tmp";
  std::vector<std::string> nodes = {ORVEL_NODE_BINARY};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repos" && i + 1 < argc) repos = std::atoi(argv[++i]);
    else if (arg == "--refs" && i + 1 < argc) refs = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--node" && i + 1 < argc) nodes.push_back(argv[++i]);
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
  fs::remove_all(base);
  return 0;
}
