// A git request keeps its turn by what its client moves: an honest reader
// on a slow link is never cut, however full the server's send buffer; a
// client that takes or sends a few bytes at a time is, within a bounded
// time; other requests are held only to a byte per window.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "http_test_support.h"
#include "node/http/http_server.h"
#include "node/http/response_senders.h"

namespace orvel::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ".git/" paths stream in the git pool, anything else in the request pool.
class GitPathPolicy final : public HeadPolicy {
 public:
  HeadDecision decide(const RequestHead& head) const override {
    if (head.target.find(".git/") != std::string::npos) {
      return HeadDecision{HeadDecision::Body::Stream, HeadDecision::Pool::Git, 0};
    }
    return HeadDecision{};
  }
};

// A floor of 64 KiB/s over a second and a half of waiting: short for a test,
// long beside any pause a loaded machine gives the reader.
HttpServerLimits floor_limits() {
  HttpServerLimits l = quick_limits();
  l.git_progress_window = 1500ms;
  l.git_min_bytes_per_sec = 64 * 1024;
  l.write_stall_timeout = 2000ms;
  l.body_stall_timeout = 2000ms;
  return l;
}

// How a streamed answer of `total` bytes ended for the handler.
struct StreamedAnswer {
  std::promise<bool> whole;  // every write and the finish succeeded
  Clock::time_point ended;
};

ServerRig::Handler stream_bytes(size_t total, StreamedAnswer& outcome) {
  return [total, &outcome](RequestPtr r) {
    auto writer = r->respond_streaming(200, {{"Content-Type", "application/octet-stream"}});
    bool ok = static_cast<bool>(writer);
    const std::string piece(64 * 1024, 'x');
    for (size_t sent = 0; ok && sent < total; sent += piece.size()) ok = static_cast<bool>((*writer)->write(piece));
    if (ok) ok = static_cast<bool>((*writer)->finish());
    outcome.ended = Clock::now();
    outcome.whole.set_value(ok);
  };
}

void small_receive_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// Reads `piece` bytes every `every` until the connection ends or `stop` is
// set; the bytes read.
size_t read_at_pace(RawClient& client, size_t piece, std::chrono::milliseconds every, std::chrono::seconds for_at_most,
                    const std::atomic<bool>* stop = nullptr) {
  std::string buf(piece, '\0');
  size_t total = 0;
  const auto deadline = Clock::now() + for_at_most;
  while (Clock::now() < deadline && !(stop && *stop)) {
    const ssize_t n = ::recv(client.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    std::this_thread::sleep_for(every);
  }
  return total;
}

TEST(ClientProgress, AGitAnswerReadSteadilyOnASlowLinkIsNeverCut) {
  StreamedAnswer outcome;
  const size_t total = 3u << 20;
  ServerRig rig(stream_bytes(total, outcome), floor_limits());
  rig.server().set_head_policy(std::make_shared<GitPathPolicy>());
  RawClient client(rig.port());
  small_receive_buffer(client.fd(), 64 * 1024);
  client.send("GET /r.git/info/refs HTTP/1.1\r\nHost: t\r\n\r\n");
  // 16 KiB every 25 ms: about 640 KiB/s, ten times the floor, while the
  // server's send buffer grows far past what that frees in a window.
  const size_t read = read_at_pace(client, 16 * 1024, 25ms, 60s);
  auto whole = outcome.whole.get_future();
  ASSERT_EQ(whole.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(whole.get());
  EXPECT_GT(read, total);
}

TEST(ClientProgress, AGitClientTakingAFewBytesAtATimeLosesItsTurn) {
  StreamedAnswer outcome;
  ServerRig rig(stream_bytes(64u << 20, outcome), floor_limits());
  rig.server().set_head_policy(std::make_shared<GitPathPolicy>());
  RawClient client(rig.port());
  small_receive_buffer(client.fd(), 4096);
  client.send("GET /r.git/info/refs HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto began = Clock::now();
  // 1 KiB every 100 ms, a sixth of the floor, for as long as the server lets it.
  std::atomic<bool> stop{false};
  std::thread reader([&] { (void)read_at_pace(client, 1024, 100ms, 60s, &stop); });
  auto whole = outcome.whole.get_future();
  const bool ended = whole.wait_for(30s) == std::future_status::ready;
  stop = true;
  reader.join();
  ASSERT_TRUE(ended) << "the trickling reader kept its answer";
  EXPECT_FALSE(whole.get());
  // Its buffers fill within moments; then a window of waiting ends it.
  EXPECT_LT(outcome.ended - began, 15s);
}

// The same trickle of a body: in the git pool it loses its turn, in the
// request pool a byte per window is enough.
TEST(ClientProgress, AGitBodyTrickledInLosesItsTurnWhereAnotherBodyIsRead) {
  struct Case {
    const char* path;
    bool cut;
  };
  const Case cases[] = {{"/r.git/git-receive-pack", true}, {"/upload", false}};
  for (const Case& c : cases) {
    std::promise<std::pair<bool, size_t>> read_outcome;  // (the body ended whole, bytes read)
    ServerRig rig(
        [&](RequestPtr r) {
          size_t got = 0;
          char buf[256];
          bool whole = false;
          for (;;) {
            auto n = r->body().read(buf, sizeof buf);
            if (!n) break;
            if (*n == 0) {
              whole = true;
              break;
            }
            got += *n;
          }
          read_outcome.set_value({whole, got});
          (void)send_json(std::move(r), 200, "{}");
        },
        floor_limits());
    rig.server().set_head_policy(std::make_shared<GitPathPolicy>());
    RawClient client(rig.port());
    client.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One byte every 100 ms for 4 s: more than two windows, at 15 bytes in each of the floor's 96 KiB.
    for (int i = 0; i < 40; ++i) {
      if (!client.send("1\r\nx\r\n")) break;
      std::this_thread::sleep_for(100ms);
    }
    client.send("0\r\n\r\n");
    auto done = read_outcome.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << c.path;
    const auto [whole, got] = done.get();
    EXPECT_EQ(whole, !c.cut) << c.path << " after " << got << " bytes";
    if (c.cut) {
      EXPECT_LT(got, 40u) << c.path;
    }
  }
}

}  // namespace
}  // namespace orvel::http
