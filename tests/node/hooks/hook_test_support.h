// Fixtures of the webhook tests: a small HTTP receiver on a loopback address,
// a resolver that answers from a table, a log that keeps its lines, and
// helpers for events and the journal.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "node/hooks/hook_event.h"
#include "node/hooks/hook_runtime.h"
#include "node/hooks/hook_target.h"
#include "support/op_log_fixture.h"

namespace orvel::testing {

// Surrounds webhook delivery with doubles that a test can steer and inspect while delivery runs on
// another thread. A TestReceiver accepts connections on its own thread, parses each into a
// ReceivedRequest and stores it, and the test collects the results through wait_for and requests.
// The resolver, pauser and log doubles each guard their data with a mutex, and the readers hand
// out copies. The free functions read a journal or /proc, or build a fixed event.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                             // the request line and headers as sent
  std::string body;
  // Taken once the headers are complete, before the body is finished and before the configured
  // delay, so that delay does not shift it.
  std::chrono::steady_clock::time_point at;
};

// An HTTP/1.1 receiver on one loopback address: answers every request with
// the configured status after the configured delay and closes the connection.
class TestReceiver {
 public:
  // Listens on `address` (IPv4 or IPv6 literal) and `port` (0 for any).
  explicit TestReceiver(const std::string& address = "127.0.0.1", uint16_t port = 0) {
    // An IPv6 literal always holds a colon and an IPv4 one cannot.
    bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
      len = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
      len = sizeof *sin;
    }
    // On failure no thread starts and port_ stays 0; fd_ at -1 is what listening() reports and
    // what keeps the destructor from closing the socket twice.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // Reads the port back from the socket, which is how a test that asked for port 0 learns the
    // number the kernel chose.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // False when the address or port could not be bound.
  bool listening() const { return fd_ >= 0; }
  ~TestReceiver() {
    // The order matters: the thread polls fd_ until it sees stop_, so closing first would leave it
    // on a descriptor number that may already be in use again. The join waits for a request in
    // progress, its delay included.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;

  uint16_t port() const { return port_; }
  // The extra headers go into the answer as they stand, so each must bring its own CRLF.
  void answer(int status, std::string extra_headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    extra_headers_ = std::move(extra_headers);
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  // Runs on the receiver's thread for each request, before the answer.
  void on_request(std::function<void(const ReceivedRequest&)> f) {
    std::lock_guard lock(mu_);
    on_request_ = std::move(f);
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts all requests since construction, not new ones: after two requests, wait_for(2) returns
  // at once. False means the time ran out.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void serve() {
    // Looks at stop_ at least every 20 ms while idle. Connections are handled one at a time, so
    // during a delay the next client waits in the listen backlog.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  static bool read_more(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    // Gives up after five seconds without data; otherwise a silent client would hold the thread,
    // and with it the destructor's join.
    if (::poll(&p, 1, 5000) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  void handle(int c) {
    std::string buf;
    size_t end;
    // The blank line may arrive split over two reads, so the whole buffer is searched again each
    // time. A connection that ends before it leaves no record and gets no answer.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(c, buf)) return;
    }
    ReceivedRequest req;
    req.at = std::chrono::steady_clock::now();
    req.head = buf.substr(0, end);
    std::istringstream lines(req.head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The parameter is unsigned because tolower is undefined for negative values other than EOF.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    // The + 4 skips the blank line; part of the body may have arrived together with the headers.
    req.body = buf.substr(end + 4);
    while (req.body.size() < want) {
      if (!read_more(c, req.body)) break;
    }
    std::function<void(const ReceivedRequest&)> hook;
    int status;
    std::string extra;
    std::chrono::milliseconds delay;
    {
      // The settings are copied so that the hook and the sleep run without the lock. A hook that
      // calls answer() on this receiver would otherwise deadlock; as it is, such a call takes
      // effect from the next request on.
      std::lock_guard lock(mu_);
      hook = on_request_;
      status = status_;
      extra = extra_headers_;
      delay = delay_;
    }
    if (hook) hook(req);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(mu_);
      // Stored before the answer is written, so a client that has its response can count on
      // finding the request here. The reverse does not hold: wait_for may return before the answer
      // is sent.
      requests_.push_back(req);
    }
    arrived_.notify_all();
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" + extra +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, answer.data(), answer.size());
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards everything below
  std::condition_variable arrived_;
  int status_ = 204;
  std::string extra_headers_;
  std::chrono::milliseconds delay_{0};
  std::function<void(const ReceivedRequest&)> on_request_;
  std::vector<ReceivedRequest> requests_;
};

// Answers names from a table that a test may change between deliveries.
class TableResolver final : public HookResolver {
 public:
  void set(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    table_[host] = std::move(addresses);
  }
  Result<std::vector<IpAddress>, std::string> resolve(const std::string& host, uint16_t) override {
    std::lock_guard lock(mu_);
    auto it = table_.find(host);
    if (it == table_.end()) return Err(std::string("Name or service not known"));
    std::vector<IpAddress> out;
    // Addresses in the table must be valid literals, as the parse result is dereferenced untested.
    // An empty list is a success without addresses, not an error.
    for (const std::string& a : it->second) out.push_back(*IpAddress::parse(a));
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
};

// Remembers each pause; sleeps through it only when asked to.
class RecordingPauser final : public HookPauser {
 public:
  explicit RecordingPauser(bool sleeps = false) : sleeps_(sleeps) {}
  void pause(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    }
    // Sleeps after the lock is released, so pauses() can be read in the meantime.
    if (sleeps_) std::this_thread::sleep_for(d);
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  const bool sleeps_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// The operator's log, kept line by line; any thread may write.
class LogLines {
 public:
  std::function<void(const std::string&)> sink() {
    // The function refers to this object, so the LogLines must outlive whatever holds the sink.
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> journal_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Processes whose parent is this process and whose command name is `name`.
inline std::vector<pid_t> child_processes_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path().string() + "/stat");
    // The command name stands in parentheses and may contain some itself, hence the first opening
    // and the last closing one. From `12 (a) b) S 7` come the name `a) b`, the state S and the
    // parent 7.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Linux keeps at most 15 characters of a process's command name, so a longer `name` finds
    // nothing.
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid_text));
  }
  return out;
}

// A /proc file of NUL-terminated strings (cmdline, environ).
inline std::vector<std::string> proc_strings(const std::string& path) {
  std::vector<std::string> out;
  std::string bytes = read_file(path);
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      // A string is taken when its NUL is met: two NULs in a row give an empty string, and bytes
      // after the last NUL are left out.
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Old and new values are 40 hex digits, the length of a git SHA-1. Tests that need distinct events
// change seq on the copy they get.
inline HookEvent sample_hook_event(std::string ref_key = "acme/app:refs/heads/main") {
  HookEvent e;
  e.ref_key = std::move(ref_key);
  e.old_value = "1111111111111111111111111111111111111111";
  e.new_value = "2222222222222222222222222222222222222222";
  e.seq = 7;
  e.entry = "1e-" + std::string(64, 'a');
  e.actor = "ops/agent";
  e.key_id = "1e-" + std::string(64, 'b');
  return e;
}

}  // namespace orvel::testing
