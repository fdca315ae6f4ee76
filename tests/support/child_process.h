// Runs a program as a child process with an explicit argument list and
// environment, feeds it standard input and collects its exit status and both
// output streams. No shell is involved.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace orvel::testing {

struct ChildRun {
  int status = -1;  // the exit status; -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up through PATH when it holds no slash
  // The whole environment as "NAME=value" entries; the test's own when absent.
  std::optional<std::vector<std::string>> env;
  std::string input;  // written to standard input, which is then closed
  std::string cwd;    // the test's own directory when empty
  int timeout_ms = 120000;  // the child is killed after this long
};

// The test's environment with `set` applied (a value replaces the variable;
// nullopt removes it).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& set) {
  std::vector<std::string> env;
  for (char** p = environ; *p; ++p) {
    std::string entry(*p);
    std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

inline ChildRun run_child(const ChildSpec& spec) {
  ChildRun result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  std::vector<std::string> argv_text = spec.argv;
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  char** envp = environ;
  std::vector<char*> env_ptrs;
  if (spec.env) {
    env_text = *spec.env;
    for (std::string& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
    result.err = "could not start " + spec.argv[0];
    return result;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits without reading its input
  int in_fd = in_pipe[1];
  size_t written = 0;
  if (spec.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeout_ms);
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    int ready = left > 0 ? ::poll(fds, 3, left) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[2].fd, spec.input.data() + written, spec.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == spec.input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (killed) result.err += "\n[killed after " + std::to_string(spec.timeout_ms) + " ms]";
  return result;
}

// Runs exactly these arguments with the test's environment and no input.
inline ChildRun run_child(const std::vector<std::string>& argv) {
  ChildSpec spec;
  spec.argv = argv;
  return run_child(spec);
}

}  // namespace orvel::testing
