// The request bodies a real orvel-node holds in memory: anonymous ones within
// their own small budget, signed-in ones within the total, each within its
// time limit whatever trickles in, and the memory handed back after; the
// public limiter and the need for a credential are looked at before a body
// is read; and one client address holds only its share of the connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "node/http/http_server.h"
#include "support/address_sanitizer.h"
#include "support/descriptor_limit.h"
#include "support/op_log_fixture.h"
#include "support/raw_http.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::raise_descriptor_limit;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::raw_exchange;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

// A loopback connection from `source` that the test writes to without
// blocking and reads what the node answers.
class Held {
 public:
  Held(uint16_t port, const std::string& source) {
    fd_ = testing::connect_from(port, source);
  }
  ~Held() { close(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Queues bytes to send; pump() sends what the socket takes. `shared`
  // bytes are sent from where they are, and must outlive the sending.
  void queue(std::string bytes) { pending_ += bytes; }
  void queue_shared(std::string_view bytes) { shared_ = bytes; }
  bool sending() const { return fd_ >= 0 && sent_ < pending_.size() + shared_.size() && !failed_; }
  void pump() {
    if (!sending()) return;
    const std::string_view next = sent_ < pending_.size() ? std::string_view(pending_).substr(sent_)
                                                          : shared_.substr(sent_ - pending_.size());
    const ssize_t n = ::send(fd_, next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed_ = true;  // the node closed it
    }
  }
  // Reads what has arrived; true once the node has closed the connection.
  bool drain() {
    if (fd_ < 0 || ended_) return ended_;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
      return ended_;
    }
  }
  // Waits up to `within` for an answer's status line or the close.
  std::string answer_within(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (fd_ >= 0 && !drain() && answer_.find("\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return answer_;
  }
  const std::string& answer() const { return answer_; }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  std::string pending_;
  std::string_view shared_;
  size_t sent_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  std::string answer_;
};

std::string post_head(const std::string& path, uint64_t length, const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

int healthz(uint16_t port, const std::string& source = "127.0.0.1") {
  return raw_exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", source).status;
}

bool loopback_sources_usable(uint16_t port) { return raw_exchange(port, "", "127.0.0.2").connected; }

TEST(BodyBudgetNode, FourHundredAnonymousBodiesStayWithinTheirBudgetAndTheMemoryComesBack) {
  raise_descriptor_limit();
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!loopback_sources_usable(node.port())) GTEST_SKIP() << "127.0.0.2 is not usable as a source";
  ASSERT_EQ(healthz(node.port()), 200);
  std::this_thread::sleep_for(1s);
  const uint64_t before = testing::resident_kib(node.pid());
  testing::ResidentPeak peak(node.pid());

  // 400 connections from 100 addresses, each sending all but one byte of a 1 MiB sign-in form.
  constexpr int kConnections = 400;
  constexpr uint64_t kBody = 1 << 20;
  // Every head first, then the bodies, each from one shared buffer.
  const std::string body(kBody - 1, 'a');
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < kConnections; ++i) {
    auto h = std::make_unique<Held>(node.port(), "127.0.1." + std::to_string(1 + i % 100));
    ASSERT_TRUE(h->open()) << "connection " << i;
    h->queue(post_head("/signin", kBody));
    h->queue_shared(body);
    h->pump();
    held.push_back(std::move(h));
  }
  // Send until every connection has sent all it will or the node has closed it.
  const auto until = Clock::now() + 60s;
  for (bool busy = true; busy && Clock::now() < until;) {
    busy = false;
    for (auto& h : held) {
      h->pump();
      h->drain();
      busy = busy || (h->sending() && !h->ended());
    }
    if (busy) std::this_thread::sleep_for(5ms);
  }
  // The node is still serving others while it holds what it took.
  EXPECT_EQ(healthz(node.port(), "127.0.0.9"), 200);
  const uint64_t held_kib = testing::resident_kib(node.pid());

  // The kernel takes the bodies faster than a slow (sanitized) node reads
  // them: give it time to read what it was sent, until its answers stop
  // coming for a second.
  const auto answered = [&held] {
    size_t n = 0;
    for (auto& h : held) {
      h->drain();
      n += h->answer().find("\r\n") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  {
    const auto deadline = Clock::now() + 30s;
    size_t seen = answered();
    auto last_change = Clock::now();
    while (Clock::now() < deadline && (seen == 0 || Clock::now() - last_change < 1s)) {
      std::this_thread::sleep_for(100ms);
      if (const size_t now = answered(); now != seen) {
        seen = now;
        last_change = Clock::now();
      }
    }
  }

  // The budget refused every body it had no room for.
  size_t refused = 0;
  for (auto& h : held) {
    if (h->answer_within(0ms).starts_with("HTTP/1.1 503 ")) {
      ++refused;
      EXPECT_NE(h->answer().find("Retry-After: 1\r\n"), std::string::npos) << h->answer();
      EXPECT_NE(h->answer().find(std::string(http::kAnonymousBodyBudgetFullText)), std::string::npos)
          << h->answer();
    }
  }
  // A body takes its room as its bytes arrive, so how many are refused rather
  // than cut by the floor or still growing depends on how fast the node
  // reads; the budget did refuse, and what it promises is the memory bound
  // checked below.
  EXPECT_GT(refused, 0u);
  const uint64_t highest = peak.stop();
  // The clients go; the node gives back what it held.
  held.clear();
  EXPECT_EQ(healthz(node.port(), "127.0.0.9"), 200);

  // Within 64 MB of where it began, at most 30 s after they closed.
  uint64_t after = testing::resident_kib(node.pid());
#ifndef ORVEL_TEST_UNDER_ASAN
  const auto settle_by = Clock::now() + 30s;
  while (after > before + 64 * 1000 && Clock::now() < settle_by) {
    std::this_thread::sleep_for(500ms);
    after = testing::resident_kib(node.pid());
  }
#endif
  std::printf("resident KiB: before %llu, while held %llu, peak %llu, after %llu; %zu of %d refused\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(held_kib),
              static_cast<unsigned long long>(highest), static_cast<unsigned long long>(after), refused,
              kConnections);
#ifdef ORVEL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine; the budget was checked";
#else
  // The README's bound: the 16 MiB budget and what the connections themselves take.
  EXPECT_LT(highest, before + 64 * 1024) << "peak resident KiB";
  EXPECT_LT(after, before + 64 * 1000) << "resident KiB 30 s after the connections closed";
#endif
}

TEST(BodyBudgetNode, SignedInAndAnonymousBodiesHaveBudgetsOfTheirOwn) {
  ScratchDir dir;
  write_file(dir.file("auth"), "alice:s3cret\nbob:s3cret\ncarol:s3cret\n");
  ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--body-memory-limit", "3145728",
                    "--anon-body-memory-limit", "1048576"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!loopback_sources_usable(node.port())) GTEST_SKIP() << "127.0.0.2 is not usable as a source";
  const auto basic = [](const std::string& user) {
    return "Authorization: Basic " + base64_encode(user + ":s3cret") + "\r\n";
  };
  const std::string alice = basic("alice");
  // Each client from an address of its own, so that no one passes its share.
  const auto start = [&](const std::string& head, const std::string& source = "127.0.0.1") {
    auto h = std::make_unique<Held>(node.port(), source);
    h->queue(head);
    h->pump();
    return h;
  };
  // A body's room follows the bytes that arrived: the held ones send all
  // but the last byte of their MiB.
  const std::string most(static_cast<size_t>((1 << 20) - 1), 'a');
  const auto start_held = [&](const std::string& head, const std::string& source) {
    auto h = start(head, source);
    h->queue_shared(most);
    for (const auto until = Clock::now() + 20s; h->sending() && Clock::now() < until;) {
      h->pump();
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);  // read by the node
    return h;
  };
  auto anon_held = start_held(post_head("/signin", 1 << 20), "127.0.0.1");
  EXPECT_EQ(anon_held->answer_within(100ms), "") << "the first anonymous body fits its budget";
  auto anon_refused = start(post_head("/signin", 1000), "127.0.0.5");
  EXPECT_TRUE(anon_refused->answer_within(10s).starts_with("HTTP/1.1 503 ")) << anon_refused->answer();
  EXPECT_NE(anon_refused->answer().find(std::string(http::kAnonymousBodyBudgetFullText)), std::string::npos);

  // Signed-in bodies count in the total (3 MiB, the anonymous MiB in it) only.
  auto alice_one = start_held(post_head("/api/submit", 1 << 20, alice), "127.0.0.2");
  auto bob_one = start_held(post_head("/api/submit", 1 << 20, basic("bob")), "127.0.0.3");
  EXPECT_EQ(bob_one->answer_within(100ms), "") << "the total holds two more MiB";
  auto carol_refused = start(post_head("/api/submit", 1000, basic("carol")), "127.0.0.4");
  EXPECT_TRUE(carol_refused->answer_within(10s).starts_with("HTTP/1.1 503 ")) << carol_refused->answer();
  EXPECT_NE(carol_refused->answer().find(std::string(http::kBodyBudgetFullText)), std::string::npos);
  // A request without a credential where one is needed is refused from its head, its body never read.
  auto unsigned_post = start(post_head("/api/submit", 1000));
  EXPECT_TRUE(unsigned_post->answer_within(10s).starts_with("HTTP/1.1 401 ")) << unsigned_post->answer();
  EXPECT_EQ(raw_exchange(node.port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + alice +
                                          "Connection: close\r\n\r\n")
                .status,
            200);

  // A body that goes gives its room back: the next anonymous one is read and answered.
  anon_held->close();
  std::string answer;
  for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
    const std::string body = "user=alice&secret=wrong";
    answer = raw_exchange(node.port(), post_head("/signin", body.size()) + body).raw;
    if (!answer.starts_with("HTTP/1.1 503 ")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(answer.empty());
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 503 ")) << answer;
}

TEST(BodyBudgetNode, ABodyTricklingInEndsAtItsTimeLimit) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0", "--body-time-limit", "2"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  Held slow(node.port(), "127.0.0.1");
  slow.queue(post_head("/signin", 1000));
  slow.pump();
  // A byte every 200 ms never stalls the body (60 s), yet the whole body had 2 s.
  const auto started = Clock::now();
  bool closed = false;
  for (int sent = 0; sent < 999 && Clock::now() - started < 60s; ++sent) {
    slow.queue("a");
    slow.pump();
    if (slow.drain()) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed) << "the node kept reading a body a byte at a time";
  // The client is told why before the close, and what rate its body needed.
  EXPECT_TRUE(slow.answer().starts_with("HTTP/1.1 408 ")) << slow.answer();
  EXPECT_NE(slow.answer().find("not whole 2 s after its head"), std::string::npos) << slow.answer();
  EXPECT_NE(slow.answer().find("of 1000; a body of this length needs 1 KiB/s"), std::string::npos) << slow.answer();
}

TEST(BodyBudgetNode, ThePublicLimiterRefusesBeforeTheBodyIsRead) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!loopback_sources_usable(node.port())) GTEST_SKIP() << "127.0.0.2 is not usable as a source";
  const std::string robots = "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 60; ++i) ASSERT_EQ(raw_exchange(node.port(), robots, "127.0.0.5").status, 200);
  // A sign-in form whose body never comes: refused from its head.
  Held late(node.port(), "127.0.0.5");
  late.queue(post_head("/signin", 1 << 20));
  late.pump();
  EXPECT_TRUE(late.answer_within(10s).starts_with("HTTP/1.1 429 ")) << late.answer();
  // Another address is still admitted and its body read.
  Held other(node.port(), "127.0.0.6");
  other.queue(post_head("/signin", 1 << 20));
  other.pump();
  EXPECT_EQ(other.answer_within(500ms), "");
}

TEST(BodyBudgetNode, OneAddressHoldsOnlyItsShareOfTheConnections) {
  raise_descriptor_limit();
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0", "--connections-per-address", "8"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  if (!loopback_sources_usable(node.port())) GTEST_SKIP() << "127.0.0.2 is not usable as a source";
  // Eight connections from one address, each in a request that holds it
  // (a GET answered slowly is not at hand; a head that never ends is sending
  // and may be closed to make room, so the address's own is closed first).
  std::vector<std::unique_ptr<Held>> heads;
  for (int i = 0; i < 20; ++i) {
    auto h = std::make_unique<Held>(node.port(), "127.0.0.7");
    ASSERT_TRUE(h->open());
    h->queue("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ");
    h->pump();
    heads.push_back(std::move(h));
    std::this_thread::sleep_for(20ms);
  }
  // At most eight of them are open at once: the older ones were closed to make room.
  size_t open = 0;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    open = 0;
    for (auto& h : heads) open += h->drain() ? 0 : 1;
    if (open <= 8) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(open, 8u);
  EXPECT_TRUE(heads.back()->answer_within(0ms).empty()) << "the newest connection was kept";
  EXPECT_FALSE(heads.back()->ended());
  // The same address is still served (its own slowest sender makes room), and so is another.
  EXPECT_EQ(healthz(node.port(), "127.0.0.7"), 200);
  EXPECT_EQ(healthz(node.port(), "127.0.0.8"), 200);
}

}  // namespace
}  // namespace orvel
