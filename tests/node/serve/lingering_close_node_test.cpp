// What a connection costs the real orvel-node once its closing answer is
// written: only the close. A crowd of clients that take closing answers and
// then stay silent (hundreds lingering at once, more than the node's 512
// connections) never cuts an honest client still sending its request; and
// over TLS, as over plain HTTP, a client that sends a whole oversized body
// before it reads finishes sending and reads its 413, rather than a reset.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/platform/decider_fixture.h"
#include "support/client_connection.h"
#include "support/descriptor_limit.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/test_certificate.h"
#include "view/op_encode.h"

namespace orvel {
namespace lingering_close_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientConnection;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::whole_answer;
using testing::write_file;

constexpr std::string_view kRobotsClose = "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A node with a log, so that it takes signed ops; with `tls`, serving TLS
// itself; `extra` options after the rest.
std::vector<std::string> node_args(ScratchDir& dir, bool tls, const std::vector<std::string>& extra = {}) {
  const std::string root = dir.file("repos");
  testing::plant_node_key(root);
  write_file(dir.file("keys"), "");
  std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
  if (tls) {
    testing::make_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
    args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

int status_of(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string submit_head(size_t content_length) {
  return "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n";
}

// New TLS clients from one loopback address, about `per_second` of them a
// second until stopped: each asks for an answer that closes its connection
// and reads it; then it closes at once, or (silent) sends nothing more and
// keeps its socket open for longer than the node lingers.
class ClosingCrowd {
 public:
  ClosingCrowd(uint16_t port, std::vector<std::string> sources, unsigned per_second, bool silent) {
    for (std::string& source : sources) {
      threads_.emplace_back([this, port, source = std::move(source), per_second, silent] {
        run(port, source, per_second, silent);
      });
    }
  }
  ~ClosingCrowd() { stop(); }
  ClosingCrowd(const ClosingCrowd&) = delete;
  ClosingCrowd& operator=(const ClosingCrowd&) = delete;

  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  uint64_t answered() const { return answered_; }

 private:
  void run(uint16_t port, const std::string& source, unsigned per_second, bool silent) {
    const auto every = std::chrono::microseconds(1'000'000 / per_second);
    // Held past the node's 2 s linger, so that it is the node that lets go.
    constexpr auto kHeld = 3s;
    std::deque<std::pair<Clock::time_point, std::unique_ptr<ClientConnection>>> held;
    auto next = Clock::now();
    while (!stop_) {
      auto client = std::make_unique<ClientConnection>(port, true, source);
      if (client->connected() && client->send(kRobotsClose)) {
        const int status = status_of(client->read_until(whole_answer, 10s));
        if (status == 200 || status == 429) ++answered_;
      }
      const auto now = Clock::now();
      if (silent) held.emplace_back(now, std::move(client));
      while (!held.empty() && now - held.front().first > kHeld) held.pop_front();
      next += every;
      if (next > now) {
        std::this_thread::sleep_until(next);
      } else {
        next = now;  // behind: no burst to catch up
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::vector<std::thread> threads_;
};

// One honest signed op on a new connection, its body sent in pieces over
// 1.6 s (far above the node's body floor): the status of its answer, 0 when
// the connection was cut without one.
int slow_signed_op(uint16_t port, const std::string& source, const std::string& op) {
  ClientConnection client(port, true, source);
  if (!client.connected() || !client.send(submit_head(op.size()))) return 0;
  constexpr size_t kPieces = 9;
  const size_t piece = (op.size() + kPieces - 1) / kPieces;
  for (size_t at = 0; at < op.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(200ms);
    if (!client.send(std::string_view(op).substr(at, piece))) return 0;
  }
  return status_of(client.read_until(whole_answer, 60s));
}

class LingeringCrowd : public ::testing::TestWithParam<bool> {};

// 400 new TLS clients a second from eight addresses (about 100 lingering at
// once from each, under the 128 an address may hold; 800 in all, more than
// the node's 512 connections) while honest signed ops from a ninth address
// send their bodies slowly: each op is answered, whether the crowd stays
// silent after its answers (the node closes its lingering connections to
// make room) or closes at once.
TEST_P(LingeringCrowd, HonestSlowBodiesAreAnsweredAmongClientsTakingClosingAnswers) {
  const bool silent = GetParam();
  testing::raise_descriptor_limit();
  ScratchDir dir;
  ServingNode node(node_args(dir, true), dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  std::vector<std::string> sources;
  for (int i = 2; i <= 9; ++i) sources.push_back("127.0.0." + std::to_string(i));
  ClosingCrowd crowd(node.port(), sources, 50, silent);
  // Long enough for the silent crowd to fill the node's connections.
  std::this_thread::sleep_for(3s);

  constexpr int kHonestThreads = 3;
  constexpr int kOpsEach = 4;
  const Signer node_key(1);
  std::vector<std::vector<int>> statuses(kHonestThreads);
  std::vector<std::thread> honest;
  for (int t = 0; t < kHonestThreads; ++t) {
    honest.emplace_back([&, t] {
      for (int i = 0; i < kOpsEach; ++i) {
        const int n = t * kOpsEach + i;
        const std::string name = "ops" + std::to_string(n);
        const std::string op = testing::submit_envelope(
            node_key, "node",
            testing::view_op(op::BindKey{name, Signer(static_cast<uint8_t>(100 + n)).key_hash(), name + "/bound"}));
        statuses[static_cast<size_t>(t)].push_back(slow_signed_op(node.port(), "127.0.0.10", op));
      }
    });
  }
  for (std::thread& t : honest) t.join();
  crowd.stop();

  int answered = 0;
  for (int t = 0; t < kHonestThreads; ++t) {
    for (int i = 0; i < kOpsEach; ++i) {
      const int status = statuses[static_cast<size_t>(t)][static_cast<size_t>(i)];
      EXPECT_EQ(status, 200) << "honest op " << t * kOpsEach + i << (status == 0 ? ": cut without an answer" : "");
      if (status == 200) ++answered;
    }
  }
  EXPECT_GT(crowd.answered(), 0u) << "the crowd got no answers: the test tried nothing";
  std::printf("%s crowd: %llu closing answers; %d of %d honest slow-body ops answered 200\n",
              silent ? "silent" : "closing", static_cast<unsigned long long>(crowd.answered()), answered,
              kHonestThreads * kOpsEach);
}

INSTANTIATE_TEST_SUITE_P(Crowds, LingeringCrowd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StayingSilent" : "ClosingAtOnce";
                         });

class OversizedBodies : public ::testing::TestWithParam<bool> {};

// A client that sends its whole body before it reads (Python's http.client,
// many others): the node refuses the body from its Content-Length, reads and
// drops the rest of it, and the client reads its 413 followed by the node's
// close (over TLS its close_notify), over TLS as over plain HTTP.
TEST_P(OversizedBodies, ABodySentWholeBeforeReadingGetsItsAnswer) {
  const bool tls = GetParam();
  struct Case {
    const char* what;
    std::vector<std::string> options;
    size_t body_bytes;
    std::string limit_text;
  };
  const Case cases[] = {
      {"500 KB over a 4096-byte limit", {"--api-body-limit", "4096"}, 500'000, "\"limit_bytes\":4096"},
      {"1.1 MB over the default limit", {}, 1'100'000, "\"limit_bytes\":1048576"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ServingNode node(node_args(dir, tls, c.options), dir.path());
    ASSERT_NE(node.port(), 0) << c.what << ": " << node.err();
    const std::string request = submit_head(c.body_bytes) + std::string(c.body_bytes, 'x');
    for (int round = 0; round < 10; ++round) {
      ClientConnection client(node.port(), tls);
      ASSERT_TRUE(client.connected()) << c.what;
      EXPECT_TRUE(client.send(request)) << c.what << ", round " << round << ": the node cut the body being sent";
      const std::string answer = client.read_until(whole_answer, 20s);
      EXPECT_EQ(status_of(answer), 413) << c.what << ", round " << round << ": " << answer;
      EXPECT_NE(answer.find(c.limit_text), std::string::npos) << c.what << ", round " << round << ": " << answer;
      // Then the node ends the connection as a whole session.
      client.read_to_close(20s);
      EXPECT_TRUE(client.closed()) << c.what << ", round " << round;
      if (tls) {
        EXPECT_EQ(client.last_ssl_error(), SSL_ERROR_ZERO_RETURN)
            << c.what << ", round " << round << ": no close_notify from the node";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, OversizedBodies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace lingering_close_test
}  // namespace orvel
