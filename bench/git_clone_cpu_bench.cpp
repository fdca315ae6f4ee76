// A whole clone of a large repository through the node at full speed, and
// the node's own CPU for it: what judging the client by the bytes it moves
// costs (a clock read and a SIOCOUTQ per tick of waiting), measured beside
// another node binary (the one before that check, say) and beside git's own
// local transport, alternating runs, in the same run.
//
// The repository: one commit of M MB (default 60) of bytes that do not
// compress, packed, so that a clone streams that much. With "pushed", each
// node's repository is instead built by M small pushes through that node
// (one new 1 MB file each, which git keeps loose), so a clone shows what the
// node does with pushed objects; the gits' CPU (the node's waited-for
// children) is printed beside the node's own. Each node is the real
// orvel-node (git-only) on loopback; each clone is
// `git clone -q --bare http://127.0.0.1:<port>/team/big.git`. The node's CPU
// is its own user and system time over the clone (/proc/<pid>/stat), not its
// gits'.
//
//   ./build/bench_git_clone_cpu_bench [node-binary] [other-node-binary] [megabytes] [runs] [packed|pushed]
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
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_cpu.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


struct Node {
  pid_t pid = -1;
  int port = 0;
  int err_fd = -1;
};

Node start_node(const std::string& binary, const std::string& root) {
  Node node;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return node;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {binary, root, "0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&node.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    node.pid = -1;
    return node;
  }
  node.err_fd = pipe_fds[0];
  std::string text;
  const std::regex serving("serving .* on http://[^:]+:([0-9]+)");
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(node.err_fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    std::smatch m;
    if (std::regex_search(text, m, serving)) {
      node.port = std::atoi(m[1].str().c_str());
      break;
    }
  }
  return node;
}

void stop_node(Node& node) {
  if (node.pid > 0) {
    ::kill(node.pid, SIGTERM);
    int status = 0;
    ::waitpid(node.pid, &status, 0);
  }
  if (node.err_fd >= 0) ::close(node.err_fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  std::vector<std::string> binaries = {argc > 1 ? argv[1] : self_dir + "/orvel-node"};
  if (argc > 2 && std::string(argv[2]) != "-") binaries.push_back(argv[2]);
  const int megabytes = argc > 3 ? std::atoi(argv[3]) : 60;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  const bool pushed = argc > 5 && std::string(argv[5]) == "pushed";

  char templ[] = "/tmp/orvel-clone-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  const std::string root = dir + "/repos";
  const std::string bare = root + "/team/big.git";
  std::fprintf(stderr, "making a repository of %d MB of incompressible bytes...\n", megabytes);
  {
    const std::string work = dir + "/work";
    run({"git", "init", "-q", work});
    std::mt19937_64 random(60);
    std::ofstream out(work + "/noise.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int m = 0; m < megabytes; ++m) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(block.data() + i, &word, 8);
      }
      out << block;
    }
    out.close();
    if (pushed) fs::remove(work + "/noise.bin");
    run({"git", "-C", work, "add", "-A"});
    run({"git", "-C", work, "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "noise"});
    fs::create_directories(root + "/team");
    run({"git", "clone", "-q", "--bare", work, bare});
    run({"git", "-C", bare, "repack", "-q", "-a", "-d"});
  }

  // Each node serves a copy of its own: a root is one node's.
  std::vector<Node> nodes;
  for (const std::string& b : binaries) {
    const std::string own = root + "-" + std::to_string(nodes.size());
    fs::copy(root, own, fs::copy_options::recursive);
    if (pushed) run({"git", "-C", own + "/team/big.git", "config", "http.receivepack", "true"});
    nodes.push_back(start_node(b, own));
    if (nodes.back().port == 0) {
      std::fprintf(stderr, "%s did not start serving\n", b.c_str());
      return 1;
    }
  }
  if (pushed) {
    // M pushes of one new 1 MB file each, through every node.
    const std::string work = dir + "/work";
    std::mt19937_64 random(61);
    std::string block(1 << 20, '\0');
    std::fprintf(stderr, "pushing %d MB in %d pushes through each node...\n", megabytes, megabytes);
    for (int m = 0; m < megabytes; ++m) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(block.data() + i, &word, 8);
      }
      std::ofstream(work + "/part" + std::to_string(m) + ".bin", std::ios::binary) << block;
      run({"git", "-C", work, "add", "-A"});
      run({"git", "-C", work, "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit", "-q", "-m", "part"});
      for (const Node& n : nodes) {
        if (run({"git", "-C", work, "push", "-q", "http://127.0.0.1:" + std::to_string(n.port) + "/team/big.git",
                 "HEAD:refs/heads/main"}) != 0) {
          std::fprintf(stderr, "push %d failed\n", m);
          return 1;
        }
      }
    }
    // What a node does after the pushes (its background upkeep) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }
  std::vector<std::vector<double>> wall(binaries.size() + 1), cpu(binaries.size()), git_cpu(binaries.size());
  for (int r = 0; r < runs; ++r) {
    std::fprintf(stderr, "run %d of %d\n", r + 1, runs);
    for (size_t i = 0; i <= binaries.size(); ++i) {
      const std::string dest = dir + "/copy";
      fs::remove_all(dest);
      const double cpu_before = i < nodes.size() ? 1000.0 * orvel::bench::process_cpu_seconds(nodes[i].pid) : 0;
      const double git_before = i < nodes.size() ? 1000.0 * orvel::bench::process_cpu_seconds(nodes[i].pid, true) : 0;
      const auto began = Clock::now();
      const int status = i < nodes.size()
                             ? run({"git", "clone", "-q", "--bare",
                                    "http://127.0.0.1:" + std::to_string(nodes[i].port) + "/team/big.git", dest})
                             : run({"git", "clone", "-q", "--bare", "--no-local",
                                    pushed ? root + "-0/team/big.git" : bare, dest});
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      if (status != 0) {
        std::fprintf(stderr, "clone %zu failed\n", i);
        return 1;
      }
      wall[i].push_back(ms);
      if (i < nodes.size()) cpu[i].push_back(1000.0 * orvel::bench::process_cpu_seconds(nodes[i].pid) - cpu_before);
      if (i < nodes.size()) git_cpu[i].push_back(1000.0 * orvel::bench::process_cpu_seconds(nodes[i].pid, true) - git_before);
    }
  }
  for (Node& n : nodes) stop_node(n);
  fs::remove_all(dir);

  const double local = median(wall.back());
  std::printf("clone of %d MB, median of %d runs\n", megabytes, runs);
  std::printf("  %-44s %9.0f ms  %7.1f MB/s   (the limit: git's own transport)\n", "git clone --no-local (path)", local,
              megabytes * 1000.0 / local);
  for (size_t i = 0; i < binaries.size(); ++i) {
    std::printf("  %-44s %9.0f ms  %7.1f MB/s  %6.2fx  node CPU %6.0f ms (%.2f ms/MB), its gits' CPU %6.0f ms\n",
                binaries[i].c_str(), median(wall[i]), megabytes * 1000.0 / median(wall[i]), median(wall[i]) / local,
                median(cpu[i]), median(cpu[i]) / megabytes, median(git_cpu[i]));
  }
  return 0;
}
