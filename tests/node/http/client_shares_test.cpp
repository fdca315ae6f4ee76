// No one client takes a whole pool: one address, and one account, holds at
// most a quarter of each body budget and of the git pool; past its share a
// client is refused while others are still taken.
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "node/http/http_server.h"
#include "node/http/request_headers.h"

namespace orvel::http {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The client's address and account come from test headers, as the node's
// policy would find them; "/git/..." streams in the git pool, anything else
// is buffered (at most 10,000 bytes), anonymous unless it names an account.
class SharePolicy final : public HeadPolicy {
 public:
  HeadDecision decide(const RequestHead& head) const override {
    HeadDecision d;
    d.client_address = header_value(head.headers, "X-Address").value_or("");
    d.account = header_value(head.headers, "X-Account").value_or("");
    if (head.target.starts_with("/git/")) {
      d.body = HeadDecision::Body::Stream;
      d.pool = HeadDecision::Pool::Git;
      return d;
    }
    d.body = HeadDecision::Body::Buffer;
    d.body_limit = 10'000;
    d.anonymous = d.account.empty();
    return d;
  }
};

HttpServerLimits share_limits() {
  HttpServerLimits l = quick_limits();
  l.head_timeout = 10s;
  l.body_stall_timeout = 10s;
  l.body_time_limit = 10s;
  l.body_bytes_in_flight = 8000;            // 2,000 a share
  l.anonymous_body_bytes_in_flight = 4000;  // 1,000 a share
  l.max_git_requests_out = 8;               // 2 a share
  return l;
}

// A client that sends the head of a 600-byte body and a first byte of it,
// then holds the rest back; what the server answered from the head, if it
// did within the time-out.
struct HeldBody {
  HeldBody(uint16_t port, const std::string& address, const std::string& account,
           std::chrono::milliseconds wait = 200ms)
      : client(port) {
    std::string head = "POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 600\r\nX-Address: " + address + "\r\n";
    if (!account.empty()) head += "X-Account: " + account + "\r\n";
    client.send(head + "\r\nx");
    refusal = client.read_response(false, wait);
  }
  RawClient client;
  std::string refusal;  // empty while the body is held
};

TEST(ClientShares, OneAddressOrAccountHoldsOnlyItsShareOfTheBodyBudgets) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> holder;   // address, account
    std::pair<std::string, std::string> sibling;  // counts in one of the holder's shares
  };
  const Case cases[] = {
      {"an anonymous address", {"192.0.2.1", ""}, {"192.0.2.1", ""}},
      {"an account from two addresses", {"192.0.2.1", "alice"}, {"192.0.2.2", "alice"}},
      {"an address signed in as two accounts", {"192.0.2.1", "alice"}, {"192.0.2.1", "bob"}},
  };
  for (const Case& c : cases) {
    ServerRig rig(nullptr, share_limits(), std::nullopt, /*run_loop=*/false);
    rig.server().set_head_policy(std::make_shared<SharePolicy>());
    // The anonymous share is 1,000 bytes and the total's 2,000: one anonymous
    // body fits, three signed-in ones do.
    const int fit = c.holder.second.empty() ? 1 : 3;
    std::vector<std::unique_ptr<HeldBody>> held;
    for (int i = 0; i < fit; ++i) {
      held.push_back(std::make_unique<HeldBody>(rig.port(), c.holder.first, c.holder.second));
      EXPECT_EQ(held.back()->refusal, "") << c.name << ", body " << i;
    }
    HeldBody over(rig.port(), c.sibling.first, c.sibling.second, 5000ms);
    EXPECT_EQ(status_of(over.refusal), 503) << c.name;
    EXPECT_EQ(body_of(over.refusal), kBodyShareFullText) << c.name;
    EXPECT_EQ(header_of(over.refusal, "Retry-After"), std::optional<std::string>("1")) << c.name;
    // Another client is still taken, anonymous or signed in.
    HeldBody stranger(rig.port(), "198.51.100.7", "");
    EXPECT_EQ(stranger.refusal, "") << c.name;
    HeldBody signed_in(rig.port(), "198.51.100.8", "carol");
    EXPECT_EQ(signed_in.refusal, "") << c.name;
  }
}

TEST(ClientShares, OneAddressOrAccountHasOnlyItsShareOfTheGitPool) {
  ServerRig rig(nullptr, share_limits(), std::nullopt, /*run_loop=*/false);
  rig.server().set_head_policy(std::make_shared<SharePolicy>());
  const auto ask = [&](const std::string& address, const std::string& account) {
    auto client = std::make_unique<RawClient>(rig.port());
    client->send("GET /git/info/refs HTTP/1.1\r\nHost: t\r\nX-Address: " + address + "\r\nX-Account: " + account +
                 "\r\n\r\n");
    return client;
  };
  // Three requests of one address, then three of one account from three
  // addresses: which of each three comes last to the server is its own
  // choice, and that one is refused.
  const auto refused_of = [&](std::vector<std::unique_ptr<RawClient>>& three) {
    size_t refused = 0;
    for (auto& c : three) {
      const std::string answer = c->read_response(false, 1000ms);
      if (answer.empty()) continue;
      ++refused;
      EXPECT_EQ(status_of(answer), 503);
      EXPECT_EQ(body_of(answer), kGitShareFullText);
      EXPECT_EQ(header_of(answer, "Retry-After"), std::optional<std::string>("5"));
    }
    return refused;
  };
  std::vector<std::unique_ptr<RawClient>> address;
  for (int i = 0; i < 3; ++i) address.push_back(ask("192.0.2.1", ""));
  EXPECT_EQ(refused_of(address), 1u);
  std::vector<std::unique_ptr<RawClient>> account;
  for (int i = 0; i < 3; ++i) account.push_back(ask("192.0.2." + std::to_string(2 + i), "alice"));
  EXPECT_EQ(refused_of(account), 1u);
  // The admitted ones wait in the queue for the run loop; once one of them
  // has ended, its address or account is admitted again.
  Taken taken = rig.server().take(3000ms);
  ASSERT_TRUE(std::holds_alternative<RequestPtr>(taken));
  std::get<RequestPtr>(taken).reset();
  for (int i = 0; i < 500 && rig.server().queued(HeadDecision::Pool::Git) != 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.server().queued(HeadDecision::Pool::Git), 3u);
  // Which of the four was taken is the server's choice; whoever it was, a
  // further request of its address or account now fits.
  auto again_a = ask("192.0.2.1", "");
  auto again_alice = ask("192.0.2.5", "alice");
  size_t admitted = 0;
  for (auto* c : {again_a.get(), again_alice.get()}) {
    if (c->read_response(false, 500ms).empty()) ++admitted;
  }
  EXPECT_EQ(admitted, 1u);
}

}  // namespace
}  // namespace orvel::http
