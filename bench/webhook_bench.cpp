// Webhook delivery rate against a receiver that answers 204 at once.
//
// The node's path: start_webhooks with one subscription, N events offered
// through the hook-sender slot, timed until the receiver has answered all N
// (each delivery stages the payload, runs curl with its configuration on
// standard input and journals the outcome). Beside it, in the same run: the
// same curl command line (hook_curl_arguments) run N times by sh in a loop,
// its configuration read from a file. curl's own start-up dominates both;
// the ratio shows what the node adds around it.
//
//   bench_webhook_bench [deliveries-per-run] [runs]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/hooks/hook_delivery.h"
#include "node/hooks/hook_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request with 204 as soon as its body has arrived.
class Receiver {
 public:
  // The address is zeroed, so bind() gets port 0 and the kernel picks a free one, which
  // getsockname() then reads back. The thread starts last because serve() uses fd_, which must
  // already be listening.
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 128) != 0) std::abort();
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, since serve() may still be polling or accepting on fd_; once closed,
  // that descriptor number could be reused.
  ~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t answered() const { return answered_.load(); }
  // n is a total since construction, not a number of new requests, so a caller adds the count it
  // read beforehand. There is no timeout.
  void wait_for(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_.load() >= n; });
  }

 private:
  // Handles one connection at a time and one request per connection, all on thread_.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      char tmp[4096];
      size_t end;
      size_t want = 0;
      bool ok = true;
      // find() runs before ok is tested, so leaving the loop with ok true means end holds the
      // offset of the blank line.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos && ok) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        ok = n > 0;
        if (ok) buf.append(tmp, static_cast<size_t>(n));
      }
      if (ok) {
        // 16 is the length of "Content-Length: ". Without that header want stays 0 and no body is
        // awaited.
        size_t at = buf.find("Content-Length: ");
        if (at != std::string::npos) want = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
        // Body bytes that came in with the headers already count: with end at 150 and a length of
        // 300, reading goes on until buf holds 454 bytes.
        while (buf.size() < end + 4 + want) {
          ssize_t n = ::read(c, tmp, sizeof tmp);
          if (n <= 0) break;
          buf.append(tmp, static_cast<size_t>(n));
        }
        static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      }
      ::close(c);
      {
        // answered_ is atomic, yet it is raised under the lock: otherwise the change and its
        // notify could fall between a waiter's test and its sleep, and the wake-up would be lost.
        std::lock_guard lock(mu_);
        ++answered_;
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::mutex mu_;  // pairs with cv_ for answered_
  std::condition_variable cv_;
  std::thread thread_;
};

orvel::HookEvent event(uint64_t seq) {
  orvel::HookEvent e;
  e.ref_key = "acme/app:refs/heads/main";
  e.old_value = std::string(40, '1');
  e.new_value = std::string(40, '2');
  e.seq = seq;
  e.entry = "1e-" + std::string(64, 'a');
  e.actor = "ops/agent";
  e.key_id = "1e-" + std::string(64, 'b');
  return e;
}

// Inside single quotes sh takes everything literally except the quote itself, which is written by
// closing, escaping and reopening: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

double node_path(const std::string& dir, Receiver& receiver, int n) {
  const std::string hooks = dir + "/hooks";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before start_webhooks is given its path. The pattern covers the ref_key that event()
  // sets.
  std::ofstream(hooks) << "acme/app:refs/heads/* http://127.0.0.1:" << receiver.port()
                       << "/hook bench-secret allow-private\n";
  orvel::HookSenderSlot slot;
  orvel::HookRuntime rt;
  rt.log = [](const std::string&) {};
  // A promise can only be moved; sharing it keeps the callback copyable and the promise alive for
  // as long as the callback is.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  rt.on_thread_end = [ended] { ended->set_value(); };
  uint64_t before = receiver.answered();
  auto start = Clock::now();
  if (!orvel::start_webhooks(slot, hooks, dir + "/.orvel/hooks.jsonl", rt).ok()) std::abort();
  for (int i = 0; i < n; ++i) (void)slot.offer(event(static_cast<uint64_t>(i)));
  receiver.wait_for(before + static_cast<uint64_t>(n));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The clock has already been read, so shutdown is not timed. Waiting for on_thread_end keeps
  // this run's sender from overlapping the next measurement.
  slot.clear();
  done.wait();
  return n / seconds;
}

double shell_loop(const std::string& dir, Receiver& receiver, int n) {
  orvel::HookTarget target{false, "127.0.0.1", receiver.port(), {*orvel::IpAddress::parse("127.0.0.1")}};
  const std::string payload = dir + "/payload.json";
  // Written once, before the clock starts, and sent by every iteration, so the loop has no staging
  // cost per request.
  std::ofstream(payload) << orvel::hook_payload_text(event(0));
  const std::string config = dir + "/config";
  std::ofstream(config) << orvel::hook_secret_config_line("bench-secret");
  std::string cmd = "curl";
  for (const std::string& a :
       orvel::hook_curl_arguments(target, payload, "http://127.0.0.1:" + std::to_string(receiver.port()) + "/hook")) {
    cmd += " " + shell_quote(a);
  }
  std::string script = "i=0; while [ $i -lt " + std::to_string(n) + " ]; do " + cmd + " <" + shell_quote(config) +
                       " >/dev/null; i=$((i+1)); done";
  uint64_t before = receiver.answered();
  auto start = Clock::now();
  pid_t pid = ::fork();
  // The receiver's thread is running, so the child does nothing but exec. If that fails, _exit
  // skips the exit handlers and stdio buffers copied from the parent.
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (receiver.answered() - before != static_cast<uint64_t>(n)) std::fprintf(stderr, "shell loop missed requests\n");
  return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 40;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string dir = (std::filesystem::temp_directory_path() / ("orvel-webhook-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir + "/.orvel");
  Receiver receiver;
  std::printf("%d deliveries per run, receiver answering 204 at once\n", n);
  // The final ratio divides the sums, which equals the ratio of the mean rates: shell 100 and 120
  // against node 80 and 120 gives 220 / 200 = 1.10, not the 1.125 that averaging the two ratios
  // would give.
  double node_sum = 0, shell_sum = 0;
  for (int r = 0; r < runs; ++r) {
    double shell = shell_loop(dir, receiver, n);
    double node = node_path(dir, receiver, n);
    node_sum += node;
    shell_sum += shell;
    std::printf("run %d: node %.1f deliveries/s, sh loop of the same curl %.1f/s, ratio %.2fx\n", r + 1, node, shell,
                shell / node);
  }
  std::printf("mean: node %.1f deliveries/s, sh loop %.1f/s, ratio %.2fx (aim: within 1.2x)\n", node_sum / runs,
              shell_sum / runs, shell_sum / node_sum);
  std::filesystem::remove_all(dir);
  return 0;
}
