// A node started as a child over a root with a keys file, timed from exec to
// its serving line, for the benchmarks that measure start-up.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace orvel::bench {

// A started node: what it wrote to stderr up to its whole serving line, and
// the seconds from exec to that line (negative: it never served).
struct NodeUntilServing {
  pid_t pid = -1;
  int err = -1;  // the read end of its stderr
  std::string said;
  double serving = -1;

  // The port of the serving line ("... on http://127.0.0.1:PORT").
  uint16_t port() const {
    const size_t line = said.find("orvel-node serving");
    const size_t colon = said.rfind(':', said.find('\n', line));
    return static_cast<uint16_t>(std::atoi(said.c_str() + colon + 1));
  }
  // SIGTERM, then waits for it.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (err >= 0) ::close(err);
    err = -1;
  }
};

// `node root 0 --keys-file keys` and `more`, its stdout to /dev/null, read
// until the serving line ends or stderr does.
inline NodeUntilServing start_until_serving(const std::string& node, const std::string& root, const std::string& keys,
                                            const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {node, root, "0", "--keys-file", keys};
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  NodeUntilServing out;
  int err[2];
  if (::pipe(err) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&out.pid, node.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  out.err = err[0];
  if (rc != 0) {
    out.pid = -1;
    return out;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(out.err, buf, sizeof buf);
    if (n <= 0) break;
    out.said.append(buf, static_cast<size_t>(n));
    const size_t line = out.said.find("orvel-node serving");
    if (line != std::string::npos && out.said.find('\n', line) != std::string::npos) {
      out.serving = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      break;
    }
  }
  return out;
}

}  // namespace orvel::bench
