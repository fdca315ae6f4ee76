// What the real orvel-node tells a client that stops midway, over plain HTTP
// and TLS: a body paused past the floor, or not whole within its time, gets
// its 408 before the connection closes; a clone whose client shuts its side
// and stops reading has its git ended at once, though the node is blocked
// writing to it; and a TLS client's close_notify is answered with the node's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node/platform/decider_fixture.h"
#include "support/client_connection.h"
#include "support/large_repository.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "support/test_certificate.h"
#include "view/op_encode.h"

namespace orvel {
namespace stalled_clients_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::within;
using testing::write_file;

using Client = testing::ClientConnection;
using testing::whole_answer;

std::vector<std::string> tls_args(ScratchDir& dir) {
  testing::make_self_signed_certificate(dir.file("cert.pem"), dir.file("key.pem"));
  return {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")};
}

class StalledBodies : public ::testing::TestWithParam<bool> {};

// The floor is 4 KiB/s over every 2 s of waiting (8 KiB a window), and a
// body has 4 s in all.
TEST_P(StalledBodies, APausedOrOverlongOpIsAnswered408BeforeTheClose) {
  const bool tls = GetParam();
  ScratchDir dir;
  const std::string root = dir.file("repos");
  testing::plant_node_key(root);
  write_file(dir.file("keys"), "");
  std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--git-write-stall-secs", "2",
                                   "--body-time-limit", "4"};
  if (tls) {
    const std::vector<std::string> more = tls_args(dir);
    args.insert(args.end(), more.begin(), more.end());
  }
  ServingNode node(args, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const Signer node_key(1);
  std::string op = testing::submit_envelope(node_key, "node",
                                            testing::view_op(op::BindKey{"ops", Signer(21).key_hash(), "ops/alice"}));
  op += std::string(100'000 - op.size(), ' ');  // a 100 KB op, padded with JSON white space
  const std::string head = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(op.size()) + "\r\n\r\n";

  struct Case {
    const char* what;
    size_t piece;                      // bytes sent at a time
    std::chrono::milliseconds every;   // between pieces
    size_t pause_after;                // bytes sent before a pause of 3 s (0: none)
    const char* why;
  };
  const Case cases[] = {
      {"half of it, then a pause past the floor", 50'000, 0ms, 50'000, "arrived slower than 8192 bytes in 2000 ms"},
      {"all of it at 20 KB/s, above the floor but past its time", 1'000, 50ms, 0,
       "not whole 4 s after its head (" /* bytes that came */},
  };
  for (const Case& c : cases) {
    Client client(node.port(), tls);
    ASSERT_TRUE(client.connected()) << c.what;
    ASSERT_TRUE(client.send(head)) << c.what;
    const auto began = Clock::now();
    size_t sent = 0;
    bool paused = false;
    while (sent < op.size() && !client.closed() && Clock::now() - began < 20s) {
      if (c.pause_after != 0 && sent >= c.pause_after && !paused) {
        paused = true;
        client.read_until(whole_answer, 3s);  // the pause: the answer may come meanwhile
        if (client.closed() || whole_answer(client.read_until(whole_answer, 0ms))) break;
      }
      const size_t n = std::min(c.piece, op.size() - sent);
      if (!client.send(std::string_view(op).substr(sent, n))) break;
      sent += n;
      client.read_until(whole_answer, c.every);
      if (whole_answer(client.read_until(whole_answer, 0ms))) break;
    }
    const std::string& answer = client.read_to_close(10s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << c.what << ": " << answer;
    EXPECT_NE(answer.find(c.why), std::string::npos) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what << ": " << answer;
    EXPECT_TRUE(client.closed()) << c.what << ": the node kept the connection open";
    if (tls) {
      EXPECT_EQ(client.last_ssl_error(), SSL_ERROR_ZERO_RETURN) << c.what << ": the 408 ended without the node's close_notify";
    }
    EXPECT_LT(sent, op.size()) << c.what << ": the whole body went out before the answer";
  }
  // The node still takes the same op sent whole.
  Client whole(node.port(), tls);
  ASSERT_TRUE(whole.connected());
  ASSERT_TRUE(whole.send(head + op));
  EXPECT_TRUE(whole.read_until(whole_answer, 20s).starts_with("HTTP/1.1 200 ")) << whole.read_until(whole_answer, 0ms);
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledBodies, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

TEST(StalledClientsNode, ACloneClientThatShutsItsSideAndStopsReadingHasItsGitEndedAtOnce) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string want = testing::make_large_repository(dir, root, 16);
  const std::string bare = root + "/team/big.git";
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  // A client that takes little: 16 MB of pack cannot fit the buffers between
  // git and it, so the node is soon blocked writing to it.
  const int fd = testing::connect_from(node.port(), "127.0.0.1", 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, testing::upload_pack_request(node.port(), want)));
  ASSERT_TRUE(within(20s, [&] { return testing::connections_holding({fd}, "HTTP/1.1 200 ") == 1; }))
      << "the clone's answer never began";
  // The clone's own gits: the node's upkeep may run other gits in the
  // repository meanwhile (a repack after its start), and they end by
  // themselves, whenever a loaded machine lets them.
  const auto clone_gits = [&] {
    return testing::processes_in(bare, "upload-pack") + testing::processes_in(bare, "pack-objects");
  };
  // Let the buffers fill: git is then waiting on the node's write.
  std::this_thread::sleep_for(1s);
  ASSERT_GT(clone_gits(), 0) << "git ended before the client left";
  ::shutdown(fd, SHUT_WR);
  const auto left = Clock::now();
  // Git would otherwise wait for the node's write stall (an hour by
  // default): the bound only catches that, with room for a loaded machine.
  EXPECT_TRUE(within(30s, [&] { return clone_gits() == 0; }, 20ms))
      << clone_gits() << " git processes of the clone still running 30 s after the client left";
  const auto ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
  ::close(fd);
  std::printf("git ended %lld ms after its client left\n", static_cast<long long>(ended_after.count()));
  // The node still serves a clone.
  EXPECT_EQ(testing::git("", {"ls-remote", "http://127.0.0.1:" + std::to_string(node.port()) + "/team/big.git"}).status,
            0);
}

// Over TLS the client's close_notify, sent between requests, is met by the
// node's own close_notify rather than a bare close of the connection.
TEST(StalledClientsNode, ATlsClientsCloseNotifyIsAnsweredWithTheNodes) {
  ScratchDir dir;
  std::vector<std::string> args = {dir.file("repos"), "0"};
  const std::vector<std::string> more = tls_args(dir);
  args.insert(args.end(), more.begin(), more.end());
  ServingNode node(args, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (const bool after_an_answer : {true, false}) {
    const char* when = after_an_answer ? "after a kept-alive answer" : "before any request";
    Client client(node.port(), true);
    ASSERT_TRUE(client.connected()) << when;
    if (after_an_answer) {
      ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const std::string& answer = client.read_until(whole_answer, 10s);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
      ASSERT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    }
    ASSERT_EQ(SSL_shutdown(client.ssl()), 0) << when;  // ours sent, the node's not yet seen
    client.read_to_close(10s);
    EXPECT_TRUE(client.closed()) << when;
    EXPECT_EQ(client.last_ssl_error(), SSL_ERROR_ZERO_RETURN) << when << ": the node closed without its close_notify";
    EXPECT_TRUE(SSL_get_shutdown(client.ssl()) & SSL_RECEIVED_SHUTDOWN) << when;
  }
}

}  // namespace stalled_clients_test
}  // namespace orvel
