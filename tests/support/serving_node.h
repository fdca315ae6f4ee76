// A serving orvel-node as an operator runs it: the built binary started as a
// child process on port 0, its standard error collected line by line, the
// port read from its serving line; and a minimal HTTP/1.1 client for loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::testing {

class ServingNode {
 public:
  // Starts ORVEL_NODE_BINARY with `args` in `cwd` and waits (up to 90 s: a
  // sanitizer build on a loaded two-core machine can take tens of seconds) for
  // its serving line, or for its exit. The node's environment is the test's,
  // with the variables of `env` set to their values (HOME, say).
  ServingNode(const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_text = {ORVEL_NODE_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, ORVEL_NODE_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(err_pipe[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = err_pipe[0]] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> hold(mu_);
        if (n <= 0) {
          closed_ = true;
          cv_.notify_all();
          break;
        }
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
    static const std::regex serving("orvel-node serving .* on https?://[^\\n]*:([0-9]+)\\n");
    std::unique_lock<std::mutex> hold(mu_);
    std::smatch m;
    cv_.wait_for(hold, std::chrono::seconds(90), [&] { return std::regex_search(err_, m, serving) || closed_; });
    if (std::regex_search(err_, m, serving)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  ServingNode(const ServingNode&) = delete;
  ServingNode& operator=(const ServingNode&) = delete;
  ~ServingNode() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  // 0 when the node did not reach its serving line.
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string err() {
    std::lock_guard<std::mutex> hold(mu_);
    return err_;
  }

  // Waits until standard error holds `text` (true) or the time passes or the stream ends (false).
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] { return err_.find(text) != std::string::npos || closed_; }) &&
           err_.find(text) != std::string::npos;
  }

  // The exit status once the node has exited within the time; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool closed_ = false;
  std::optional<int> exit_status_;
};

struct HttpReply {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

// The origin of a node's pages as http_request reaches it.
// Gives the node root `root` a known node key, the one a test's Signer with
// seed byte 1 signs with: .orvel/node.key, 32 bytes of 0x01, readable by its
// owner only (the node refuses a key others can read).
inline void plant_node_key(const std::string& root) {
  std::filesystem::create_directories(root + "/.orvel");
  const std::string path = root + "/.orvel/node.key";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(32, '\x01');
  ::chmod(path.c_str(), 0600);
}

inline std::string node_origin(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// One request on a fresh connection to 127.0.0.1:port ("Connection: close").
inline HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              const std::string& body = {}) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  pollfd p{fd, POLLIN, 0};
  // Only tells a node that hangs from one that answers: a page on a loaded
  // machine may take its render and git time limits several times over.
  while (::poll(&p, 1, 120000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  if (auto te = reply.header("Transfer-Encoding"); te && *te == "chunked") {
    std::string decoded;
    size_t at = 0;
    while (at < reply.body.size()) {
      size_t eol = reply.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(reply.body.substr(at, eol - at), nullptr, 16);
      if (len == 0) break;
      decoded += reply.body.substr(eol + 2, len);
      at = eol + 2 + len + 2;
    }
    reply.body = decoded;
  }
  return reply;
}

}  // namespace orvel::testing
