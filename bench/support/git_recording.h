// For the benchmarks that set a node's git work beside a shell script running
// the same git commands: a child runner, shell quoting, and the recording of
// the git commands one request makes (a node started with a `git` first on
// its PATH that logs its arguments and then runs the real git).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/serving_node.h"

extern char** environ;

namespace orvel::bench {

// Runs argv (found on PATH) with `input` on standard input and standard
// output to `out_path` (/dev/null when empty); the exit status, -1 when killed.
inline int run(const std::vector<std::string>& argv, const std::string& input = "",
               const std::string& out_path = "") {
  std::vector<char*> args;
  std::vector<std::string> text = argv;
  for (std::string& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell script of the git commands that `request(port)` makes a node over
// `root` run (start-up's own runs left out), each with its output sent to
// /dev/null and the environment of the pages' git runner. `request` returns
// false when the request failed.
inline std::string record_git_script(const std::filesystem::path& root, const std::filesystem::path& work,
                                     const std::function<bool(uint16_t port)>& request) {
  namespace fs = std::filesystem;
  const fs::path bin = work / "recording-bin";
  const fs::path log = work / "git-commands";
  fs::create_directories(bin);
  std::string real_git;
  for (std::string dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fs::exists(dir + "/git")) {
      real_git = dir + "/git";
      break;
    }
  }
  {
    std::ofstream w(bin / "git");
    w << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> " << shell_quote(log.string())
      << "\nprintf '\\n' >> " << shell_quote(log.string()) << "\nexec " << real_git << " \"$@\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  {
    orvel::testing::ServingNode node({root.string(), "0"}, "");
    ::setenv("PATH", old_path.c_str(), 1);
    if (node.port() == 0) {
      std::fprintf(stderr, "node did not start: %s\n", node.err().c_str());
      std::exit(1);
    }
    fs::remove(log);  // start-up's own git runs
    if (!request(node.port())) {
      std::fprintf(stderr, "the recorded request failed\n");
      std::exit(1);
    }
  }
  std::ifstream in(log, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::string script =
      "#!/bin/sh\nexport GIT_PAGER=cat GIT_OPTIONAL_LOCKS=0 GIT_LITERAL_PATHSPECS=1 GIT_TERMINAL_PROMPT=0\n";
  std::string line = "git";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      script += line + " >/dev/null 2>&1\n";
      line = "git";
      continue;
    }
    const size_t nul = text.find('\0', i);
    line += " " + shell_quote(text.substr(i, nul - i));
    i = nul;
  }
  return script;
}

// The number of git commands in a script record_git_script wrote.
inline int script_commands(const std::string& script) {
  int n = 0;
  for (size_t at = script.find("\ngit "); at != std::string::npos; at = script.find("\ngit ", at + 1)) ++n;
  return n;
}

}  // namespace orvel::bench
