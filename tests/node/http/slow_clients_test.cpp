// The server against slow and malformed clients: bodies buffered by the
// workers before a request takes a slot, the git pool, 413 from the head,
// answers that close instead of draining, head deadlines, eviction of the
// slowest head, and the HTTP/1.1 Host and obs-fold rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "http_test_support.h"
#include "node/http/http_server.h"
#include "node/http/response_senders.h"

namespace orvel::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result<std::string, IoError> read_all(HttpRequest& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.body().read(buf, sizeof buf);
    if (!n) return Err(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Answers with the target and the body it read.
void echo(RequestPtr r) {
  auto body = read_all(*r);
  if (!body) return;
  const std::string text = r->target() + " " + *body;
  (void)send_json(std::move(r), 200, text);
}

// Chooses by path: "/buffered..." is read into memory (at most 1000 bytes),
// "/refuse..." is answered without its body, a ".git/" path streams in the
// git pool, "/r/..." is buffered in the page pool, anything else streams in
// the request pool.
class PathPolicy final : public HeadPolicy {
 public:
  HeadDecision decide(const RequestHead& head) const override {
    using D = HeadDecision;
    if (head.target.starts_with("/buffered")) return D{D::Body::Buffer, D::Pool::Requests, 1000};
    if (head.target.starts_with("/refuse")) return D{D::Body::AnswerWithoutBody, D::Pool::Requests, 0};
    if (head.target.find(".git/") != std::string::npos) return D{D::Body::Stream, D::Pool::Git, 0};
    if (head.target.starts_with("/r/")) return D{D::Body::Buffer, D::Pool::Pages, 1000};
    return D{};
  }
};

// Deadlines a minute long: a test tells "a place came free at once" from "it
// waited for a deadline" by a bound far below them, however loaded the machine.
HttpServerLimits patient_limits() {
  HttpServerLimits l = quick_limits();
  l.body_stall_timeout = 60s;
  l.head_timeout = 60s;
  l.idle_timeout = 60s;
  return l;
}

RequestPtr take_request(HttpServer& server, std::chrono::milliseconds wait = 3000ms) {
  Taken t = server.take(wait);
  if (auto* r = std::get_if<RequestPtr>(&t)) return std::move(*r);
  return nullptr;
}

// `count` clients each asking for a page, /r/o/r/tree/0 first, one after
// the other so that they queue in that order.
std::vector<std::unique_ptr<RawClient>> send_page_views(uint16_t port, int count) {
  std::vector<std::unique_ptr<RawClient>> viewers;
  for (int i = 0; i < count; ++i) {
    viewers.push_back(std::make_unique<RawClient>(port));
    viewers.back()->send("GET /r/o/r/tree/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  return viewers;
}

TEST(SlowClients, ABufferedBodyTakesASlotOnlyOnceItIsComplete) {
  HttpServerLimits limits = patient_limits();
  limits.max_requests_out = 1;
  ServerRig rig(nullptr, limits, std::nullopt, /*run_loop=*/false);
  rig.server().set_head_policy(std::make_shared<PathPolicy>());

  // Three senders that stop after the first body byte.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(rig.port()));
    slow.back()->send("POST /buffered/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0");
  }
  std::this_thread::sleep_for(50ms);
  RawClient quick(rig.port());
  quick.send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");

  // The one slot goes to the quick request although it came last.
  RequestPtr first = take_request(rig.server());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->target(), "/quick");

  // A body completed meanwhile waits for the slot, whole.
  slow[1]->send("123456789");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(take_request(rig.server(), 100ms), nullptr) << "the only slot is taken";
  (void)send_json(std::move(first), 200, "{}");
  EXPECT_EQ(status_of(quick.read_response()), 200);
  RequestPtr second = take_request(rig.server());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->target(), "/buffered/1");
  auto body = read_all(*second);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "0123456789");
  (void)send_json(std::move(second), 200, "{}");
  EXPECT_EQ(status_of(slow[1]->read_response()), 200);
  // The two bodies still incomplete were never queued.
  EXPECT_EQ(take_request(rig.server(), 100ms), nullptr);
}

TEST(SlowClients, ABodyOverTheLimitIsRefusedWith413BeforeItIsRead) {
  ServerRig rig(echo, patient_limits());
  rig.server().set_head_policy(std::make_shared<PathPolicy>());
  const std::string too_large = R"({"actual_bytes":1001,"error":"request body too large","limit_bytes":1000})";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"Content-Length over the limit, no body sent",
       "POST /buffered HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"},
      {"Expect: 100-continue gets the 413 instead of 100 Continue",
       "POST /buffered HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n\r\n"},
      {"a chunked body that grows past the limit",
       "POST /buffered HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
           "\r\n1\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(rig.port());
    client.send(c.bytes);
    const std::string answer = client.read_until_close(3000ms);
    EXPECT_EQ(status_of(answer), 413) << c.what << ": " << answer;
    EXPECT_EQ(body_of(answer), too_large) << c.what;
    EXPECT_EQ(header_of(answer, "content-type"), "application/json") << c.what;
    EXPECT_EQ(header_of(answer, "connection"), "close") << c.what;
  }
  EXPECT_EQ(rig.requests_seen(), 0) << "no refused request reached a handler";

  // At the limit: 100 Continue from the worker, then the whole body reaches the handler.
  RawClient fits(rig.port());
  fits.send("POST /buffered HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
  pollfd p{fits.fd(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 3000), 0);
  char buf[64];
  const ssize_t n = ::recv(fits.fd(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  fits.send(std::string(1000, 'z'));
  const std::string answer = fits.read_response();
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(body_of(answer), "/buffered " + std::string(1000, 'z'));
}

TEST(SlowClients, GitRequestsWaitInAPoolOfTheirOwn) {
  HttpServerLimits limits = patient_limits();
  limits.max_requests_out = 1;
  limits.max_git_requests_out = 1;
  ServerRig rig(nullptr, limits, std::nullopt, /*run_loop=*/false);
  rig.server().set_head_policy(std::make_shared<PathPolicy>());
  RawClient a(rig.port()), b(rig.port()), c(rig.port());
  a.send("POST /r.git/git-receive-pack HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nx");
  RequestPtr git = take_request(rig.server());
  ASSERT_NE(git, nullptr);
  EXPECT_EQ(git->target(), "/r.git/git-receive-pack") << "a streamed body is queued from its head";
  b.send("GET /r.git/info/refs HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  c.send("GET /page HTTP/1.1\r\nHost: t\r\n\r\n");
  // The git pool is full; the request pool is not.
  RequestPtr page = take_request(rig.server());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->target(), "/page");
  EXPECT_EQ(take_request(rig.server(), 100ms), nullptr);
  git.reset();  // the git slot comes free
  RequestPtr next = take_request(rig.server());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->target(), "/r.git/info/refs");
}

// Page views held up (waiting for the page gate) fill only the page pool:
// a health check and an API request are still taken, and a page waits for
// a page slot, not a request slot.
TEST(SlowClients, PagesWaitInAPoolOfTheirOwn) {
  HttpServerLimits limits = patient_limits();
  limits.max_requests_out = 1;
  limits.max_page_requests_out = 2;
  ServerRig rig(nullptr, limits, std::nullopt, /*run_loop=*/false);
  rig.server().set_head_policy(std::make_shared<PathPolicy>());
  const std::vector<std::unique_ptr<RawClient>> viewers = send_page_views(rig.port(), 3);
  RequestPtr first = take_request(rig.server());
  RequestPtr second = take_request(rig.server());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->target().starts_with("/r/"));
  EXPECT_TRUE(second->target().starts_with("/r/"));
  RawClient health(rig.port());
  health.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  RequestPtr answered = take_request(rig.server());
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->target(), "/healthz") << "the third page waits for a page slot";
  // The request pool is full now, the page pool too.
  EXPECT_EQ(take_request(rig.server(), 100ms), nullptr);
  std::vector<std::string> pages = {first->target(), second->target()};
  first.reset();  // a page slot comes free
  RequestPtr third = take_request(rig.server());
  ASSERT_NE(third, nullptr);
  pages.push_back(third->target());
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"/r/o/r/tree/0", "/r/o/r/tree/1", "/r/o/r/tree/2"}));
}

// Waits until `count` requests of `pool` are queued.
bool wait_until_queued(HttpServer& server, HeadDecision::Pool pool, size_t count) {
  const auto deadline = Clock::now() + 10s;
  while (server.queued(pool) < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Pages queued first are handed out after a request of another pool that
// came later: the run loop never hands out a crowd of views ahead of a
// health check. The order among the pages, which came on connections of
// their own, is the server's to choose.
TEST(SlowClients, AHealthCheckIsTakenBeforePagesQueuedAheadOfIt) {
  HttpServerLimits limits = patient_limits();
  ServerRig rig(nullptr, limits, std::nullopt, /*run_loop=*/false);
  rig.server().set_head_policy(std::make_shared<PathPolicy>());
  const std::vector<std::unique_ptr<RawClient>> viewers = send_page_views(rig.port(), 3);
  ASSERT_TRUE(wait_until_queued(rig.server(), HeadDecision::Pool::Pages, 3));
  RawClient health(rig.port());
  health.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(wait_until_queued(rig.server(), HeadDecision::Pool::Requests, 1));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    RequestPtr taken = take_request(rig.server());
    ASSERT_NE(taken, nullptr);
    order.push_back(taken->target());
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), "/healthz");
  std::vector<std::string> pages(order.begin() + 1, order.end());
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"/r/o/r/tree/0", "/r/o/r/tree/1", "/r/o/r/tree/2"}));
}

TEST(SlowClients, AnAnswerGivenBeforeTheBodyClosesTheConnection) {
  ServerRig rig(
      [](RequestPtr r) {
        if (r->target().starts_with("/refuse") || r->target() == "/early") {
          Response response;
          response.status = 401;
          response.body = "no\n";
          (void)send_response(std::move(r), std::move(response), 401, 3);
          return;
        }
        echo(std::move(r));
      },
      patient_limits());
  rig.server().set_head_policy(std::make_shared<PathPolicy>());
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      // The whole body is there, yet it is not read to keep the connection.
      {"a streamed body left unread",
       "POST /early HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a') +
           "GET /next HTTP/1.1\r\nHost: t\r\n\r\n"},
      // A body that never comes does not hold the answer or the connection.
      {"refused from the head, body never sent",
       "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nx"},
      {"refused from the head, no body", "GET /refuse HTTP/1.1\r\nHost: t\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawClient client(rig.port());
    const auto start = Clock::now();
    client.send(c.bytes);
    // Answered and closed well before the minute a head or a stalled body
    // may take, which is what waiting for the body would have cost.
    const std::string answer = client.read_until_close(40000ms);
    EXPECT_LT(Clock::now() - start, 30s) << c.what;
    EXPECT_EQ(status_of(answer), 401) << c.what << ": " << answer;
    EXPECT_EQ(header_of(answer, "connection"), "close") << c.what;
    EXPECT_EQ(answer.find("/next"), std::string::npos) << c.what << ": the next request was not served";
  }
}

// Sends one byte every `every` until the server closes the connection (or
// `limit` passes); the time from the first byte to the close.
std::chrono::milliseconds trickle_until_closed(RawClient& c, std::string_view head, std::chrono::milliseconds every,
                                               std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  for (std::size_t i = 0; Clock::now() - start < limit; ++i) {
    if (!c.send(head.substr(i % head.size(), 1))) break;
    if (c.closed_by_peer(every)) break;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(SlowClients, AHeadTrickledPastTheDeadlineIsClosedAtTheDeadline) {
  HttpServerLimits limits = quick_limits();  // 400 ms for a head
  limits.idle_timeout = 60s;
  ServerRig rig(echo, limits);
  const std::string endless = "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(10000, 'a');

  // Were the deadline moved by each byte, the trickle would go on until the
  // test stops it; closed long before that, it was not.
  RawClient fresh(rig.port());
  const auto closed_after = trickle_until_closed(fresh, endless, 40ms, 20000ms);
  EXPECT_GE(closed_after, 350ms);
  EXPECT_LT(closed_after, 10000ms) << "each byte moved the deadline";

  // On a kept-alive connection the clock starts at the next head's first byte.
  RawClient kept(rig.port());
  kept.send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(status_of(kept.read_response()), 200);
  std::this_thread::sleep_for(600ms);  // longer than a head may take, shorter than the idle time-out
  const auto kept_closed_after = trickle_until_closed(kept, endless, 40ms, 20000ms);
  EXPECT_GE(kept_closed_after, 350ms);
  EXPECT_LT(kept_closed_after, 10000ms);
}

TEST(SlowClients, WhenEveryConnectionIsTakenTheLongestHeadMakesRoom) {
  HttpServerLimits limits = patient_limits();
  limits.max_connections = 3;
  ServerRig rig(echo, limits);

  // Idle connections go first: one idle, two sending heads.
  {
    RawClient idle(rig.port());
    idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(status_of(idle.read_response()), 200);
    RawClient head1(rig.port()), head2(rig.port());
    head1.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ");
    head2.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ");
    std::this_thread::sleep_for(50ms);
    RawClient newcomer(rig.port());
    newcomer.send("GET /new HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(status_of(newcomer.read_response(false, 3000ms)), 200);
    EXPECT_TRUE(idle.closed_by_peer(10000ms));
    EXPECT_FALSE(head1.closed_by_peer(100ms));
    EXPECT_FALSE(head2.closed_by_peer(100ms));
  }
  std::this_thread::sleep_for(100ms);  // the server sees those close

  // With none idle, the head that began first is closed; the others stay.
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(std::make_unique<RawClient>(rig.port()));
    heads.back()->send("POST /slow HTTP/1.1\r\nHost: t\r\n");
    std::this_thread::sleep_for(30ms);
    heads.back()->send("X");  // a later byte does not make an old head young
  }
  const auto start = Clock::now();
  RawClient newcomer(rig.port());
  newcomer.send("GET /new HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(status_of(newcomer.read_response(false, 40000ms)), 200);
  // A head time-out, the other way a place comes free, takes a minute.
  EXPECT_LT(Clock::now() - start, 30s) << "the newcomer waited for a head time-out";
  EXPECT_TRUE(heads[0]->closed_by_peer(10000ms));
  EXPECT_FALSE(heads[1]->closed_by_peer(100ms));
  EXPECT_FALSE(heads[2]->closed_by_peer(100ms));
}

TEST(SlowClients, ALingeringConnectionMakesRoomBeforeAnIdleOrASendingOne) {
  HttpServerLimits limits = patient_limits();
  limits.max_connections = 3;
  limits.linger_timeout = 120s;  // far longer than the test: only an eviction ends it
  ServerRig rig(echo, limits);

  RawClient idle(rig.port());
  idle.send("GET /idle HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(status_of(idle.read_response()), 200);
  // Reads its closing answer, then sends nothing and keeps its socket open.
  RawClient lingering(rig.port());
  lingering.send("GET /bye HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(status_of(lingering.read_response()), 200);
  RawClient head(rig.port());
  head.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  RawClient newcomer(rig.port());
  newcomer.send("GET /new HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(status_of(newcomer.read_response(false, 40000ms)), 200);
  EXPECT_LT(Clock::now() - start, 30s) << "the newcomer waited for a time-out";
  EXPECT_FALSE(idle.closed_by_peer(100ms)) << "an idle connection was closed while one only lingered";
  EXPECT_FALSE(head.closed_by_peer(100ms)) << "a head being sent was closed while a connection only lingered";
}

TEST(SlowClients, HostAndObsFoldFollowHttp11) {
  ServerRig rig(echo);
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"1.1 with two Host headers", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"1.1 with Host in two spellings", "GET /a HTTP/1.1\r\nHost: a\r\nhOST: a\r\n\r\n", 400},
      {"1.0 with two Host headers", "GET /a HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a value folded with a space", "GET /a HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"a value folded with a tab", "GET /a HTTP/1.1\r\nHost: t\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"Host folded onto the next line", "GET /a HTTP/1.1\r\nHost:\r\n t\r\n\r\n", 400},
      {"a folded line right after the request line", "GET /a HTTP/1.1\r\n X: y\r\nHost: t\r\n\r\n", 400},
      {"1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 200},
      {"1.1 with one Host", "GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"1.1 with an empty Host", "GET /a HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"spaces and tabs inside a value", "GET /a HTTP/1.1\r\nHost: t\r\nX-A: one \t two\r\nConnection: close\r\n\r\n",
       200},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    RawClient client(rig.port());
    client.send(c.bytes);
    const std::string answer = client.read_until_close(3000ms);
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
    EXPECT_EQ(header_of(answer, "connection"), "close") << c.what;
    if (c.status == 200) ++accepted;
  }
  EXPECT_EQ(rig.requests_seen(), accepted) << "no refused request reached a handler";
}

}  // namespace
}  // namespace orvel::http
