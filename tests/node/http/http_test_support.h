// Shared pieces of the HTTP server tests: child processes (curl, openssl),
// a raw socket client for bytes curl would never send, a certificate made
// with the openssl tool, and a server rig that serves like the node's run
// loop does (one thread per taken request).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/http/http_server.h"

extern char** environ;

namespace orvel::http::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/orvel-http-test-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// A child process with a pipe to its stdin and both outputs collected.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) pid_ = -1;
    stdin_fd_ = in_pipe[1];
    out_reader_ = std::thread([this, fd = out_pipe[0]] { drain(fd, result_.out); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { drain(fd, result_.err); });
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    close_stdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Writes all of the bytes to the child's stdin; false when it went away.
  bool write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // Waits for the child's end (killing it after the time-out).
  ProgramResult wait(std::chrono::seconds timeout = 60s) {
    close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) break;
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
      std::this_thread::sleep_for(5ms);
    }
    waited_ = true;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
  }

 private:
  static void drain(int fd, std::string& sink) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sink.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool waited_ = false;
  ProgramResult result_;
  std::thread out_reader_;
  std::thread err_reader_;
};

inline ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s) {
  RunningProgram p(argv);
  return p.wait(timeout);
}

// A self-signed certificate for localhost and 127.0.0.1, made with the
// openssl tool in dir (cert.pem, key.pem).
inline TlsPem make_test_certificate(const fs::path& dir) {
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ProgramResult r = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                                 "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (r.status != 0) {
    std::fprintf(stderr, "openssl req failed: %s\n", r.err.c_str());
    std::abort();
  }
  return TlsPem{read_file(cert), read_file(key)};
}

// A plain TCP client on loopback that sends and reads raw bytes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or nothing arrives for the time-out.
  std::string read_until_close(std::chrono::milliseconds timeout = 5000ms) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        timed_out_ = true;
        break;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Reads one response with a Content-Length (or none) body; the head and
  // body as one text. Empty when the connection closed first.
  std::string read_response(bool head_request = false, std::chrono::milliseconds timeout = 5000ms) {
    for (;;) {
      const std::size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = pending_.substr(0, end + 4);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t cl = lower.find("\r\ncontent-length:");
        if (cl != std::string::npos && !head_request) length = std::stoull(head.substr(cl + 17));
        if (pending_.size() >= end + 4 + length) {
          std::string response = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return response;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when the server closed the connection (EOF or reset) within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  const std::string& pending() const { return pending_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string pending_;
};

// The status code of a response text, or 0.
inline int status_of(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(response.c_str() + 9);
}

// The value of the first header of that name (case-insensitive) in a
// response head, or nothing.
inline std::optional<std::string> header_of(const std::string& response, std::string_view name) {
  const std::size_t head_end = response.find("\r\n\r\n");
  std::size_t pos = response.find("\r\n");
  while (pos != std::string::npos && pos < head_end) {
    const std::size_t next = response.find("\r\n", pos + 2);
    const std::string line = response.substr(pos + 2, next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    pos = next;
  }
  return std::nullopt;
}

inline std::string body_of(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Test limits: short time-outs so that time-out tests take a fraction of a second.
inline HttpServerLimits quick_limits() {
  HttpServerLimits l;
  l.head_timeout = 400ms;
  l.idle_timeout = 400ms;
  l.body_stall_timeout = 400ms;
  l.write_stall_timeout = 400ms;
  l.linger_timeout = 200ms;
  return l;
}

// A server on 127.0.0.1:0 and a loop like the node's run loop: every taken
// request goes to a new thread running the handler. The handler threads are
// joined when the rig goes away.
class ServerRig {
 public:
  using Handler = std::function<void(RequestPtr)>;

  explicit ServerRig(Handler handler, HttpServerLimits limits = quick_limits(),
                     std::optional<TlsPem> tls = std::nullopt, bool run_loop = true)
      : handler_(std::move(handler)) {
    auto created = HttpServer::create("127.0.0.1", 0, tls, limits);
    if (!created) {
      std::fprintf(stderr, "server: %s\n", created.error().text().c_str());
      std::abort();
    }
    server_ = std::move(*created);
    if (run_loop) loop_ = std::thread([this] { run(); });
  }
  ~ServerRig() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    server_.reset();
  }

  HttpServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path = "/") const {
    return std::string(server_->scheme()) + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  int requests_seen() const { return seen_.load(); }

 private:
  void run() {
    while (!stop_) {
      Taken t = server_->take(20ms);
      if (auto* r = std::get_if<RequestPtr>(&t)) {
        ++seen_;
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, req = std::move(*r)]() mutable { handler_(std::move(req)); });
      }
    }
  }

  Handler handler_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread loop_;
};

}  // namespace orvel::http::testing
