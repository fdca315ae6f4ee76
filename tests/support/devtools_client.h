// Headless Chromium driven over its DevTools protocol, for tests that check
// what a page does in a real browser: the DOM after scripts ran, policy
// violations reported on the console, screenshots, and WebAuthn ceremonies
// against a virtual authenticator.
//
//   std::optional<Browser> browser = Browser::launch(dir / "profile");
//   if (!browser) GTEST_SKIP() << "chromium is not installed";
//   Tab tab = browser->open_tab();
//   tab.navigate("http://127.0.0.1:" + port + "/r/");
//   nlohmann::json title = tab.evaluate("document.title");
//   tab.screenshot(dir / "list.png");
//   EXPECT_TRUE(tab.policy_violations().empty());
//
// The browser runs with --remote-debugging-port=0 and announces its port on
// standard error ("DevTools listening on ws://127.0.0.1:PORT/..."); the
// client speaks WebSocket to that address (RFC 6455: masked text frames out,
// unmasked frames in, fragments joined, pings answered) and one JSON-RPC
// message per frame. A tab is a target attached in flat mode: commands carry
// its session id, and its events arrive on the same socket.
//
// Everything here is bounded in time: a call that gets no answer within its
// deadline fails the test (std::runtime_error), so a hung browser never hangs
// the suite. The browser's process group is killed when the Browser goes.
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

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"

extern char** environ;

namespace orvel::testing {

// Where a browser test leaves its screenshots: $ORVEL_SCREENSHOT_DIR when set,
// else "screenshots" in `build_dir` (the directory of the node binary);
// created when missing.
inline std::filesystem::path screenshot_dir(const std::filesystem::path& build_dir) {
  const char* set = std::getenv("ORVEL_SCREENSHOT_DIR");
  std::filesystem::path dir = set ? std::filesystem::path(set) : build_dir / "screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

#ifdef ORVEL_NODE_BINARY
// The same, for the build directory that holds the node under test.
inline std::filesystem::path screenshot_dir() {
  return screenshot_dir(std::filesystem::path(ORVEL_NODE_BINARY).parent_path());
}
#endif

using namespace std::chrono_literals;

// Headless chromium's path, or nothing when it is not installed.
inline std::optional<std::string> chromium_path() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

namespace devtools_detail {

using Clock = std::chrono::steady_clock;

inline int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// One WebSocket connection to the browser, client side.
class Socket {
 public:
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:port and upgrades the connection on `path`.
  void open(uint16_t port, const std::string& path, Clock::time_point deadline) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("devtools: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("devtools: cannot connect to the browser on port " + std::to_string(port));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string key(16, '\0');
    std::mt19937 rng(std::random_device{}());
    for (char& c : key) c = static_cast<char>(rng());
    write_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + base64_encode(key) +
                  "\r\nSec-WebSocket-Version: 13\r\n\r\n",
              deadline);
    // The handshake answer ends at the blank line; frames may follow at once.
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill(deadline);
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    if (buffer_.compare(0, 12, "HTTP/1.1 101") != 0) {
      throw std::runtime_error("devtools: the browser refused the upgrade: " + buffer_.substr(0, end));
    }
    buffer_.erase(0, end);
  }

  void send_text(const std::string& text, Clock::time_point deadline) { send_frame(0x1, text, deadline); }

  // The next whole text message; pings are answered on the way.
  std::string receive_text(Clock::time_point deadline) {
    std::string message;
    for (;;) {
      auto [fin, opcode, payload] = read_frame(deadline);
      if (opcode == 0x9) {
        send_frame(0xA, payload, deadline);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode == 0x8) throw std::runtime_error("devtools: the browser closed the connection");
      message += payload;
      if (fin) return message;
    }
  }

 private:
  struct Frame {
    bool fin;
    int opcode;
    std::string payload;
  };

  void write_all(const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) throw std::runtime_error("devtools: write timed out");
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("devtools: write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  void fill(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) throw std::runtime_error("devtools: no answer from the browser in time");
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) throw std::runtime_error("devtools: the browser's connection ended");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  void need(std::size_t bytes, Clock::time_point deadline) {
    while (buffer_.size() < bytes) fill(deadline);
  }

  Frame read_frame(Clock::time_point deadline) {
    need(2, deadline);
    const auto b0 = static_cast<unsigned char>(buffer_[0]);
    const auto b1 = static_cast<unsigned char>(buffer_[1]);
    std::size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) {
      need(4, deadline);
      length = (uint64_t{static_cast<unsigned char>(buffer_[2])} << 8) | static_cast<unsigned char>(buffer_[3]);
      header = 4;
    } else if (length == 127) {
      need(10, deadline);
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
      header = 10;
    }
    const bool masked = (b1 & 0x80) != 0;  // a server never masks; tolerated all the same
    const std::size_t mask_at = header;
    if (masked) header += 4;
    need(header + length, deadline);
    Frame frame{(b0 & 0x80) != 0, b0 & 0x0F, buffer_.substr(header, length)};
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer_[mask_at + i % 4];
    }
    buffer_.erase(0, header + length);
    return frame;
  }

  void send_frame(int opcode, const std::string& payload, Clock::time_point deadline) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    write_all(frame, deadline);
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace devtools_detail

class Browser;

// One page of the browser. Calls go through the browser's socket; the tab
// keeps the events that arrived for it until they are read.
class Tab {
 public:
  // Sends a command to this tab and returns its result; a protocol error
  // throws with the browser's message.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = 30s);

  // Loads the address and waits for its load event.
  void navigate(const std::string& url, std::chrono::milliseconds timeout = 30s);

  // The value of a JavaScript expression (awaited when it is a promise),
  // returned by value; a thrown exception throws here with its text.
  nlohmann::json evaluate(const std::string& expression, std::chrono::milliseconds timeout = 30s);

  // Waits until the expression is truthy; false when it never became so.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = 10s);

  // Writes a PNG of the viewport.
  void screenshot(const std::filesystem::path& file);

  // Console and policy reports seen so far: every Log.entryAdded entry's
  // text, and uncaught exceptions.
  std::vector<std::string> console_messages();
  // The subset that reports a Content-Security-Policy violation.
  std::vector<std::string> policy_violations();

  // Events named `method` that arrived for this tab so far (read and kept).
  std::vector<nlohmann::json> events(const std::string& method);

  const std::string& session() const { return session_; }

 private:
  friend class Browser;
  Tab(Browser& browser, std::string target, std::string session)
      : browser_(&browser), target_(std::move(target)), session_(std::move(session)) {}

  Browser* browser_;
  std::string target_;
  std::string session_;
};

class Browser {
 public:
  // Starts headless chromium with a fresh profile directory; nothing when
  // chromium is not installed. A browser that does not announce its port
  // within the time-out throws.
  static std::optional<Browser> launch(const std::filesystem::path& profile,
                                       std::vector<std::string> extra_args = {}) {
    std::optional<std::string> binary = chromium_path();
    if (!binary) return std::nullopt;
    std::filesystem::create_directories(profile);
    std::vector<std::string> argv = {*binary,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--window-size=1200,900",
                                     "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.push_back("about:blank");
    return Browser(argv);
  }

  Browser(Browser&& other) noexcept
      : pid_(other.pid_), err_fd_(other.err_fd_), socket_(std::move(other.socket_)),
        next_id_(other.next_id_), pending_(std::move(other.pending_)) {
    other.pid_ = -1;
    other.err_fd_ = -1;
  }
  Browser& operator=(Browser&&) = delete;
  Browser(const Browser&) = delete;

  ~Browser() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // A new tab on about:blank, attached and with the Page, Runtime and Log
  // domains on.
  Tab open_tab() {
    nlohmann::json created = call_browser("Target.createTarget", {{"url", "about:blank"}});
    const std::string target = created.at("targetId");
    nlohmann::json attached = call_browser("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    Tab tab(*this, target, attached.at("sessionId"));
    tab.call("Page.enable");
    // Lifecycle events name the loader of the document they belong to, so a
    // navigation waits for its own page's load and not for a load event of
    // the page before it still on its way.
    tab.call("Page.setLifecycleEventsEnabled", {{"enabled", true}});
    tab.call("Runtime.enable");
    tab.call("Log.enable");
    return tab;
  }

  nlohmann::json call_browser(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                              std::chrono::milliseconds timeout = 30s) {
    return call(std::string(), method, std::move(params), timeout);
  }

 private:
  friend class Tab;
  using Clock = devtools_detail::Clock;

  explicit Browser(const std::vector<std::string>& argv) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("devtools: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so its helpers die with it
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (rc != 0) throw std::runtime_error("devtools: cannot start " + argv[0]);
    pid_ = pid;

    // The port and the browser's own path, from "DevTools listening on ws://127.0.0.1:PORT/devtools/browser/ID".
    const auto deadline = Clock::now() + 30s;
    std::string err;
    const std::string marker = "DevTools listening on ws://";
    std::size_t at = std::string::npos;
    while ((at = err.find(marker)) == std::string::npos || err.find('\n', at) == std::string::npos) {
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, devtools_detail::remaining_ms(deadline)) <= 0) {
        throw std::runtime_error("devtools: chromium did not announce its port; it said:\n" + err);
      }
      char chunk[4096];
      ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("devtools: chromium ended before announcing its port; it said:\n" + err);
      err.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string address = err.substr(at + marker.size(), err.find('\n', at) - at - marker.size());
    const std::size_t colon = address.find(':');
    const std::size_t slash = address.find('/');
    const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1)));
    std::string path = address.substr(slash);
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) path.pop_back();
    // Chromium keeps writing to standard error; every call drains the pipe
    // without blocking (drain_stderr), so the browser never stalls on it.
    ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
    socket_ = std::make_unique<devtools_detail::Socket>();
    socket_->open(port, path, Clock::now() + 10s);
  }

  // Drops whatever the browser wrote to standard error since the last call,
  // so its pipe never fills.
  void drain_stderr() {
    char chunk[65536];
    while (::read(err_fd_, chunk, sizeof chunk) > 0) {
    }
  }

  nlohmann::json call(const std::string& session, const std::string& method, nlohmann::json params,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const int id = next_id_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    socket_->send_text(message.dump(), deadline);
    for (;;) {
      drain_stderr();
      std::string text;
      try {
        text = socket_->receive_text(deadline);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " (waiting for the answer to " + method + ")");
      }
      nlohmann::json in = nlohmann::json::parse(text);
      if (in.contains("id") && in["id"] == id) {
        if (in.contains("error")) {
          throw std::runtime_error("devtools: " + method + " failed: " + in["error"].dump());
        }
        return in.value("result", nlohmann::json::object());
      }
      if (in.contains("method")) pending_.push_back(std::move(in));
    }
  }

  // Reads events until `done` holds for one of them or the deadline passes.
  template <typename Pred>
  bool wait_event(Pred done, Clock::time_point deadline) {
    for (const nlohmann::json& e : pending_) {
      if (done(e)) return true;
    }
    for (;;) {
      if (devtools_detail::remaining_ms(deadline) == 0) return false;
      drain_stderr();
      nlohmann::json in;
      try {
        in = nlohmann::json::parse(socket_->receive_text(deadline));
      } catch (const std::runtime_error&) {
        return false;
      }
      if (!in.contains("method")) continue;
      pending_.push_back(in);
      if (done(in)) return true;
    }
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::unique_ptr<devtools_detail::Socket> socket_;
  int next_id_ = 1;
  std::deque<nlohmann::json> pending_;  // events not yet matched, oldest first
};

inline nlohmann::json Tab::call(const std::string& method, nlohmann::json params, std::chrono::milliseconds timeout) {
  return browser_->call(session_, method, std::move(params), timeout);
}

inline void Tab::navigate(const std::string& url, std::chrono::milliseconds timeout) {
  const auto deadline = devtools_detail::Clock::now() + timeout;
  // Forget earlier load events: the ones kept could only be older pages'.
  std::erase_if(browser_->pending_, [&](const nlohmann::json& e) {
    const std::string method = e.value("method", "");
    return e.value("sessionId", "") == session_ && (method == "Page.loadEventFired" || method == "Page.lifecycleEvent");
  });
  nlohmann::json r = call("Page.navigate", {{"url", url}}, timeout);
  if (r.contains("errorText") && !r["errorText"].get<std::string>().empty()) {
    throw std::runtime_error("devtools: navigation to " + url + " failed: " + r["errorText"].get<std::string>());
  }
  // A navigation to a new document has a loader of its own, and its load is
  // the lifecycle event that names it: a load event of the page before,
  // which may still be on its way, is not taken for it. Only a navigation
  // within the same document has none.
  const std::string loader = r.value("loaderId", "");
  const bool loaded = browser_->wait_event(
      [&](const nlohmann::json& e) {
        if (e.value("sessionId", "") != session_) return false;
        if (loader.empty()) return e.value("method", "") == "Page.loadEventFired";
        if (e.value("method", "") != "Page.lifecycleEvent") return false;
        const nlohmann::json& params = e["params"];
        return params.value("name", "") == "load" && params.value("loaderId", "") == loader;
      },
      deadline);
  if (!loaded) throw std::runtime_error("devtools: " + url + " did not finish loading in time");
}

inline nlohmann::json Tab::evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  nlohmann::json r = call("Runtime.evaluate",
                          {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, timeout);
  if (r.contains("exceptionDetails")) {
    throw std::runtime_error("devtools: `" + expression + "` threw: " + r["exceptionDetails"].dump());
  }
  return r["result"].value("value", nlohmann::json());
}

inline bool Tab::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = devtools_detail::Clock::now() + timeout;
  for (;;) {
    nlohmann::json v = evaluate("!!(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    if (devtools_detail::Clock::now() >= deadline) return false;
    ::usleep(50'000);
  }
}

// Waits until the expression is truthy on a loaded page, across page loads:
// an evaluation that meets a navigation in progress is retried.
inline bool settle(Tab& tab, const std::string& expression, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = devtools_detail::Clock::now() + timeout;
  while (devtools_detail::Clock::now() < deadline) {
    try {
      if (tab.wait_for("document.readyState === 'complete' && (" + expression + ")", 1s)) return true;
    } catch (const std::runtime_error&) {
    }
  }
  return false;
}

inline void Tab::screenshot(const std::filesystem::path& file) {
  nlohmann::json r = call("Page.captureScreenshot", {{"format", "png"}});
  std::optional<std::string> png = base64_decode_core(r.at("data").get<std::string>());
  if (!png) throw std::runtime_error("devtools: the screenshot was not base64");
  std::ofstream(file, std::ios::binary) << *png;
}

inline std::vector<nlohmann::json> Tab::events(const std::string& method) {
  // Take in what has arrived without waiting for more.
  browser_->wait_event([](const nlohmann::json&) { return false; }, devtools_detail::Clock::now() + 100ms);
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& e : browser_->pending_) {
    if (e.value("sessionId", "") == session_ && e.value("method", "") == method) out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> Tab::console_messages() {
  std::vector<std::string> out;
  for (const nlohmann::json& e : events("Log.entryAdded")) {
    out.push_back(e["params"]["entry"].value("text", ""));
  }
  for (const nlohmann::json& e : events("Runtime.exceptionThrown")) {
    out.push_back("exception: " + e["params"]["exceptionDetails"].dump());
  }
  return out;
}

inline std::vector<std::string> Tab::policy_violations() {
  std::vector<std::string> out;
  for (const std::string& m : console_messages()) {
    if (m.find("Content Security Policy") != std::string::npos) out.push_back(m);
  }
  return out;
}

}  // namespace orvel::testing
