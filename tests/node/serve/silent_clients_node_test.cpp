// A client that reads an answer which closes the connection and then stays
// silent (it neither sends its close_notify nor closes TCP) holds no request
// thread and no request slot: over TLS the real orvel-node sends its
// close_notify and lets the request go at once, and waits for the client's
// only within its lingering close (over plain HTTP it lingers the same way).
// Decided by order, not by time: with the lingering close lengthened far past
// what a loaded machine takes to answer, the node's own counters (a request
// is counted once its thread is done with it) show the request done, and
// honest clients are answered, while the node still holds every silent
// client's connection. A thread that waited on its client would be done only
// once that connection went.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/http/public_limiter.h"
#include "node/platform/decider_fixture.h"
#include "support/client_connection.h"
#include "support/descriptor_limit.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/serving_node.h"
#include "support/test_certificate.h"
#include "view/op_encode.h"

namespace orvel {
namespace silent_clients_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientConnection;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::whole_answer;
using testing::within;
using testing::write_file;

// The lingering close the tests give the node (ORVEL_LINGER_MS): a silent
// client's connection is held this long after its answer, so a request
// thread that waited on its client would not be done before then.
constexpr auto kLongLinger = 120s;
// What the tests wait, at most, for what must happen well inside that linger.
constexpr auto kWithinLinger = 60s;
// The node's own lingering close (http_server.h).
constexpr auto kDefaultLinger = 2s;

std::vector<std::pair<std::string, std::string>> long_linger() {
  return {{"ORVEL_LINGER_MS", std::to_string(std::chrono::milliseconds(kLongLinger).count())}};
}

constexpr std::string_view kRobotsClose = "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRobots10 = "GET /robots.txt HTTP/1.0\r\n\r\n";
constexpr std::string_view kRobotsKeepAlive = "GET /robots.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A node with a log, so that it takes signed ops, and one repository; with
// `tls`, serving TLS itself.
std::vector<std::string> node_args(ScratchDir& dir, bool tls = true) {
  const std::string root = dir.file("repos");
  testing::plant_node_key(root);
  write_file(dir.file("keys"), "");
  std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--create", "team/site.git"};
  if (tls) {
    testing::make_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
    args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  }
  return args;
}

int status_of(const std::string& answer) {
  return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::optional<uint64_t> metric(const std::string& text, std::string_view name) {
  const std::string line_start = "\n" + std::string(name) + " ";
  const size_t at = text.find(line_start);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + line_start.size(), nullptr, 10);
}

// The node's request counters, read over one kept-alive connection. The node
// counts a request once its thread is done with it (answered, logged and
// its connection let go).
class NodeCounters {
 public:
  NodeCounters(uint16_t port, bool tls) : conn_(port, tls) {}

  bool connected() const { return conn_.connected(); }

  // Polls /metrics until the node counts every request the test has had
  // answered (`answered`, to which each poll adds itself once answered) as
  // done. False when they are not all done within `limit`.
  bool all_done_within(uint64_t& answered, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (true) {
      conn_.clear_received();
      if (!conn_.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
      const std::string& answer = conn_.read_until(whole_answer, 10s);
      if (status_of(answer) != 200) return false;
      const uint64_t before = answered++;
      const std::optional<uint64_t> done = metric(answer, "orvel_requests_total");
      if (done && *done >= before) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  ClientConnection conn_;
};

// After the node's close_notify, the node lets the TCP connection go (a
// close or a reset) though the client never answers it.
bool node_closed_tcp(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

class SilentClients : public ::testing::TestWithParam<bool> {};

// Over plain HTTP as over TLS: a closing answer, a git request's included.
TEST_P(SilentClients, AClosingAnswerFreesItsRequestAtOnceWhileTheClientStaysSilent) {
  const bool tls = GetParam();
  ScratchDir dir;
  ServingNode node(node_args(dir, tls), dir.path(), long_linger());
  ASSERT_NE(node.port(), 0) << node.err();
  NodeCounters counters(node.port(), tls);
  ASSERT_TRUE(counters.connected());
  uint64_t answered = 0;

  // 127.0.0.4 spends its public requests of the minute, so its next one is
  // refused 429 from the head; that refusal closes the connection although
  // the client asked to keep it.
  {
    ClientConnection spender(node.port(), tls, "127.0.0.4");
    ASSERT_TRUE(spender.connected());
    for (uint32_t i = 0; i < http::kPublicPerAddressLimit; ++i) {
      spender.clear_received();
      ASSERT_TRUE(spender.send(kRobotsKeepAlive));
      ASSERT_EQ(status_of(spender.read_until(whole_answer, 10s)), 200) << "public request " << i;
      ++answered;
    }
  }

  struct Case {
    const char* what;
    const char* source;
    std::string_view request;
    int status;
  };
  const Case cases[] = {
      {"Connection: close", "127.0.0.2", kRobotsClose, 200},
      {"an HTTP/1.0 request", "127.0.0.3", kRobots10, 200},
      {"a 429 of the public limiter", "127.0.0.4", kRobotsKeepAlive, 429},
      {"a git request with Connection: close", "127.0.0.5",
       "GET /team/site.git/info/refs?service=git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(counters.all_done_within(answered, kWithinLinger)) << c.what << ": earlier requests never ended";

    ClientConnection silent(node.port(), tls, c.source);
    ASSERT_TRUE(silent.connected()) << c.what;
    ASSERT_TRUE(silent.send(c.request)) << c.what;
    const std::string answer = silent.read_until(whole_answer, kWithinLinger);
    ASSERT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what << ": " << answer;
    ++answered;
    // From here the client sends nothing and keeps its connection open.

    // The node's close_notify (plain HTTP: its end of sending) follows the
    // answer at once, not at the end of the linger.
    silent.read_to_close(kWithinLinger);
    EXPECT_TRUE(silent.closed()) << c.what;
    if (tls) {
      EXPECT_EQ(silent.last_ssl_error(), SSL_ERROR_ZERO_RETURN) << c.what << ": no close_notify from the node";
    }

    // The request is done while the client stays silent, though the node
    // holds its connection for two minutes more.
    ASSERT_TRUE(counters.all_done_within(answered, kWithinLinger))
        << c.what << ": the request is still held while its client stays silent";
    if (tls) {
      // Looked at after the request was counted: the connection was still
      // held then, so the request did not wait for it to go.
      EXPECT_FALSE(node_closed_tcp(silent.fd())) << c.what << ": the node let the connection go before its linger";
    }
  }
}

// Without a word from the client, the node lets its connection go at the end
// of its own (two-second) lingering close.
TEST_P(SilentClients, TheNodeLetsASilentClientGoAtTheEndOfItsLinger) {
  const bool tls = GetParam();
  ScratchDir dir;
  ServingNode node(node_args(dir, tls), dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  ClientConnection silent(node.port(), tls, "127.0.0.2");
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(silent.send(kRobotsClose));
  ASSERT_EQ(status_of(silent.read_until(whole_answer, kWithinLinger)), 200);
  silent.read_to_close(kWithinLinger);
  EXPECT_TRUE(silent.closed());
  if (tls) {
    EXPECT_EQ(silent.last_ssl_error(), SSL_ERROR_ZERO_RETURN) << "no close_notify from the node";
  }
  // Bounds a hang only: fifteen times the linger.
  EXPECT_TRUE(within(15 * kDefaultLinger, [&] { return node_closed_tcp(silent.fd()); }))
      << "the node still holds the connection of a silent client";
}

INSTANTIATE_TEST_SUITE_P(Transports, SilentClients, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// 260 silent clients from three addresses (each may hold 128 connections),
// more than the node's 256 request slots, then an honest health check and a
// signed op from a fourth address, answered while the node still holds every
// silent client's connection (it lingers two minutes here): no silent client
// had to go for them.
TEST(SilentTlsClientsNode, HundredsOfSilentClientsAfterClosingAnswersHoldUpNoOne) {
  testing::raise_descriptor_limit();
  ScratchDir dir;
  ServingNode node(node_args(dir), dir.path(), long_linger());
  ASSERT_NE(node.port(), 0) << node.err();

  constexpr size_t kSilent = 260;
  const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<ClientConnection>> silent;
  for (size_t i = 0; i < kSilent; ++i) {
    auto client = std::make_unique<ClientConnection>(node.port(), true, sources[i % 3]);
    ASSERT_TRUE(client->connected()) << "silent client " << i;
    // Connection: close and HTTP/1.0 in turn; each address's requests past
    // its public allowance of the minute are refused 429, which closes too.
    ASSERT_TRUE(client->send((i / 3) % 2 == 0 ? kRobotsClose : kRobots10)) << "silent client " << i;
    silent.push_back(std::move(client));
  }
  size_t ok = 0, refused = 0;
  const auto answers_by = Clock::now() + kWithinLinger;
  for (size_t i = 0; i < kSilent; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answers_by - Clock::now());
    const std::string& answer = silent[i]->read_until(whole_answer, std::max(left, 0ms));
    const int status = status_of(answer);
    EXPECT_TRUE(status == 200 || status == 429) << "silent client " << i << " got: " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "silent client " << i << ": " << answer;
    if (status == 200) ++ok;
    if (status == 429) ++refused;
  }
  EXPECT_GT(ok, 0u);
  EXPECT_GT(refused, 0u);

  // Every silent client has read its answer and sends nothing more.
  const Signer node_key(1);
  const std::string op = testing::submit_envelope(
      node_key, "node", testing::view_op(op::BindKey{"ops", Signer(21).key_hash(), "ops/alice"}));
  const std::string submit = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(op.size()) + "\r\n\r\n" + op;
  const auto began = Clock::now();
  ClientConnection honest(node.port(), true, "127.0.0.5");
  ASSERT_TRUE(honest.connected());
  ASSERT_TRUE(honest.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string health = honest.read_until(whole_answer, kWithinLinger);
  const auto health_after = Clock::now() - began;
  EXPECT_EQ(status_of(health), 200) << health;
  honest.clear_received();
  const auto op_began = Clock::now();
  ASSERT_TRUE(honest.send(submit));
  const std::string landed = honest.read_until(whole_answer, kWithinLinger);
  const auto op_after = Clock::now() - op_began;
  EXPECT_EQ(status_of(landed), 200) << landed;

  // Looked at after both answers: the node held every silent connection
  // then, so neither answer waited for a silent client to go.
  size_t let_go = 0;
  for (const auto& client : silent) let_go += node_closed_tcp(client->fd()) ? 1 : 0;
  EXPECT_EQ(let_go, 0u) << "silent connections the node let go before the honest client was answered";

  std::printf("beside %zu silent clients: /healthz answered in %lld ms, a signed op in %lld ms\n", kSilent,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(health_after).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(op_after).count()));

  // Each silent client got the node's close_notify after its answer.
  const auto closes_by = Clock::now() + kWithinLinger;
  for (size_t i = 0; i < kSilent; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closes_by - Clock::now());
    silent[i]->read_to_close(std::max(left, 0ms));
    EXPECT_EQ(silent[i]->last_ssl_error(), SSL_ERROR_ZERO_RETURN) << "silent client " << i;
  }
}

}  // namespace silent_clients_test
}  // namespace orvel
