// The public limiter's window and the per-user token buckets, with a clock the
// tests move, and the 429 answers they lead to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/http/manual_clock.h"
#include "node/http/public_limiter.h"
#include "node/http/rate_buckets.h"

namespace orvel::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::manual_clock;

// The address of the i-th of many clients, each under its own budget.
std::string client(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// Admits `n` requests spread over as many clients as the per-address budget
// needs, which must all pass.
void admit_n(PublicLimiter& limiter, int n) {
  for (int i = 0; i < n; ++i)
    ASSERT_FALSE(limiter.admit(client(i / static_cast<int>(kPublicPerAddressLimit)))) << "request " << i + 1;
}

std::optional<uint64_t> refused(const std::optional<Throttled>& t) {
  if (!t) return std::nullopt;
  return t->retry_after_secs;
}

TEST(PublicLimiter, The601stRequestWaitsForTheRestOfTheWindow) {
  struct Case {
    milliseconds into_window;
    uint64_t retry_after;
  };
  const Case cases[] = {
      {milliseconds(0), 60},
      {milliseconds(10500), 50},  // 49.5 s left, rounded up
      {milliseconds(30000), 30},
      {milliseconds(59001), 1},
      {milliseconds(59999), 1},  // never 0
  };
  for (const Case& c : cases) {
    auto clock = manual_clock();
    PublicLimiter limiter(clock);
    clock->advance(c.into_window);
    admit_n(limiter, 600);
    EXPECT_EQ(refused(limiter.admit("192.0.2.1")), std::optional<uint64_t>(c.retry_after))
        << c.into_window.count() << " ms into the window";
  }
}

TEST(PublicLimiter, ANewWindowOpensSixtySecondsAfterTheLastOne) {
  auto clock = manual_clock();
  PublicLimiter limiter(clock);
  admit_n(limiter, 600);
  clock->advance(milliseconds(59999));
  EXPECT_TRUE(limiter.admit("192.0.2.1"));
  clock->advance(milliseconds(1));
  admit_n(limiter, 600);  // the window starts at this request
  EXPECT_EQ(refused(limiter.admit("192.0.2.1")), std::optional<uint64_t>(60));
  clock->advance(seconds(45));
  EXPECT_EQ(refused(limiter.admit("192.0.2.1")), std::optional<uint64_t>(15));
}

TEST(PublicLimiter, WindowIsNodeWideAcrossThreads) {
  PublicLimiter limiter(manual_clock());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 125; ++i) {
        if (!limiter.admit(client(t * 4 + i % 4))) ++admitted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 600);
}

// One client spends its own budget and nobody else's: the others still get in
// while it waits for its own window, and its refusals count nowhere.
TEST(PublicLimiter, OneAddressSpendsOnlyItsOwnBudget) {
  auto clock = manual_clock();
  PublicLimiter limiter(clock);
  clock->advance(seconds(5));
  for (uint32_t i = 0; i < kPublicPerAddressLimit; ++i) ASSERT_FALSE(limiter.admit("198.51.100.7")) << i;
  clock->advance(seconds(20));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(refused(limiter.admit("198.51.100.7")), std::optional<uint64_t>(40));  // its own window's rest
  }
  // 60 admitted and 1000 refused: the node-wide window holds 540 more for the others.
  admit_n(limiter, 540);
  EXPECT_EQ(refused(limiter.admit("192.0.2.200")), std::optional<uint64_t>(35));  // the node-wide rest
  EXPECT_EQ(refused(limiter.admit("198.51.100.7")), std::optional<uint64_t>(40));  // the later of the two
  clock->advance(seconds(35));
  EXPECT_FALSE(limiter.admit("192.0.2.200"));
  EXPECT_EQ(refused(limiter.admit("198.51.100.7")), std::optional<uint64_t>(5));
  clock->advance(seconds(5));
  EXPECT_FALSE(limiter.admit("198.51.100.7"));
}

TEST(PublicLimiter, AddressTableIsBoundedDroppingTheOldestWindows) {
  auto clock = manual_clock();
  PublicLimiter limiter(clock, 1000000, 2, 3);
  for (const char* a : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_FALSE(limiter.admit(a));
    clock->advance(seconds(1));
  }
  EXPECT_TRUE(limiter.admit("192.0.2.1"));  // spent
  EXPECT_FALSE(limiter.admit("192.0.2.4"));  // the table is full: the oldest window (192.0.2.1) goes
  EXPECT_EQ(limiter.address_windows(), 3u);
  EXPECT_FALSE(limiter.admit("192.0.2.1"));  // so it starts afresh, dropping 192.0.2.2
  EXPECT_FALSE(limiter.admit("192.0.2.3"));
  EXPECT_TRUE(limiter.admit("192.0.2.3"));  // 192.0.2.3 was kept with its count
  // Windows that ran out are dropped before any live one.
  clock->advance(seconds(61));
  for (int i = 0; i < 3000; ++i) ASSERT_FALSE(limiter.admit(client(i)));
  EXPECT_EQ(limiter.address_windows(), 3u);
}

TEST(ClientAddressKey, PeerUnlessBehindTheProxyThenTheLastForwardedHop) {
  struct Case {
    std::string peer;
    Headers headers;
    bool behind_proxy;
    std::string key;
  };
  const Headers forged = {{"X-Forwarded-For", "203.0.113.9"}};
  const Case cases[] = {
      {"127.0.0.1", {}, false, "127.0.0.1"},
      {"127.0.0.1", forged, false, "127.0.0.1"},  // a client cannot choose its address
      {"127.0.0.1", forged, true, "203.0.113.9"},
      // The proxy appends what it saw; what the client sent comes before it.
      {"127.0.0.1", {{"x-forwarded-for", "1.1.1.1, 2.2.2.2,\t203.0.113.9 "}}, true, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "203.0.113.9"}}, true, "203.0.113.9"},
      // The forms proxies write a hop in: with the client's port, bracketed.
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9:443"}}, true, "203.0.113.9"},
      {"127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 10.0.1.1:40001"}}, true, "10.0.1.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8:4::1]:443"}}, true, "2001:db8:4::/64"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8:4::1]"}}, true, "2001:db8:4::/64"},
      {"127.0.0.1", {{"X-Forwarded-For", "\"[2001:db8:4::1]:443\""}}, true, "2001:db8:4::/64"},
      // A last hop that is no address is never the proxy's (the front door refuses it).
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, unknown"}}, true, "unreadable forwarded hop unknown"},
      {"127.0.0.1", {{"X-Forwarded-For", ""}}, true, "unreadable forwarded hop "},
      // Without the header: the peer (the node's own callbacks, the proxy's health checks).
      {"127.0.0.1", {}, true, "127.0.0.1"},
      // One IPv6 host holds a /64; an IPv4 address in IPv6 form is that IPv4 address.
      {"2001:db8:1:2:aa::5", {}, false, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:bb::9", {}, false, "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.5", {}, false, "192.0.2.5"},
      {"127.0.0.1", {{"X-Forwarded-For", "2001:db8::1"}}, true, "2001:db8::/64"},
      {"", {}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_address_key(c.peer, c.headers, c.behind_proxy), c.key)
        << c.peer << (c.headers.empty() ? "" : " " + c.headers.back().value) << " proxy=" << c.behind_proxy;
  }
}

// Every form of a hop a proxy writes names its client; anything else names
// no one, so that it is refused rather than counted as the proxy.
TEST(ClientAddressKey, ForwardedHopFormsAndTheOnesRefused) {
  struct Case {
    std::string hop;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {" 203.0.113.9:40001 ", "203.0.113.9"},
      {"203.0.113.9:0", "203.0.113.9"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"::ffff:192.0.2.5", "::ffff:192.0.2.5"},
      {"\"203.0.113.9:1\"", "203.0.113.9"},
      {"", std::nullopt},
      {"unknown", std::nullopt},
      {"_hidden", std::nullopt},
      {"203.0.113.9:", std::nullopt},
      {"203.0.113.9:65536", std::nullopt},
      {"203.0.113.9:4x", std::nullopt},
      {"203.0.113:80", std::nullopt},
      {"host.example:80", std::nullopt},
      {"[203.0.113.9]:80", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"[2001:db8::1]443", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"2001:db8::1:443x", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = forwarded_hop_address(c.hop);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.address) << c.hop;
    const Headers headers = {{"X-Forwarded-For", "198.51.100.1, " + c.hop}};
    EXPECT_EQ(unreadable_forwarded_hop(headers, true).has_value(), !c.address.has_value()) << c.hop;
    // Not behind the proxy nothing forwarded is read, so nothing is refused.
    EXPECT_FALSE(unreadable_forwarded_hop(headers, false)) << c.hop;
  }
  EXPECT_FALSE(unreadable_forwarded_hop({}, true));
  // The refusal quotes a bounded piece of the hop.
  const std::string long_hop(500, 'x');
  const std::optional<std::string> quoted = unreadable_forwarded_hop({{"X-Forwarded-For", long_hop}}, true);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->size(), 64u);
}

TEST(PublicLimiter, ReplyIsShortPlainTextWithRetryAfter) {
  Response r = public_limit_reply(Throttled{37});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many requests\n");
  EXPECT_EQ(r.body.size(), 18u);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "Content-Type");
  EXPECT_EQ(r.headers[0].value, "text/plain; charset=UTF-8");
  EXPECT_EQ(r.headers[1].name, "Retry-After");
  EXPECT_EQ(r.headers[1].value, "37");
}

TEST(RateBuckets, BurstOfTheLimitThenOneRequestPerRefill) {
  auto clock = manual_clock();
  RateBuckets buckets(60, 0, clock);
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view")) << i;
  EXPECT_EQ(refused(take_rate_token(buckets, "ann", "/api/view")), std::optional<uint64_t>(1));
  clock->advance(seconds(1));
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
  EXPECT_EQ(refused(take_rate_token(buckets, "ann", "/api/view")), std::optional<uint64_t>(1));
}

TEST(RateBuckets, RetryAfterIsTheTimeToTheNextWholeToken) {
  struct Case {
    milliseconds since_first;
    uint64_t retry_after;
  };
  const Case cases[] = {
      {milliseconds(0), 60},
      {milliseconds(10000), 50},  // exactly 60 minus the seconds since the first
      {milliseconds(10500), 50},
      {milliseconds(30000), 30},
      {milliseconds(58000), 2},
      {milliseconds(59800), 1},
  };
  for (const Case& c : cases) {
    auto clock = manual_clock();
    RateBuckets buckets(1, 0, clock);
    ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
    clock->advance(c.since_first);
    EXPECT_EQ(refused(take_rate_token(buckets, "ann", "/api/view")), std::optional<uint64_t>(c.retry_after))
        << c.since_first.count() << " ms";
  }
  // Limits that do not divide a minute evenly.
  auto clock = manual_clock();
  RateBuckets seven(7, 0, clock);
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(take_rate_token(seven, "ann", "/x"));
  EXPECT_EQ(refused(take_rate_token(seven, "ann", "/x")), std::optional<uint64_t>(9));  // 60/7 = 8.57 s
  clock->advance(milliseconds(60000 / 7 + 1));
  EXPECT_FALSE(take_rate_token(seven, "ann", "/x"));
}

TEST(RateBuckets, RefusedRequestsStillRefillTheBucket) {
  auto clock = manual_clock();
  RateBuckets buckets(1, 0, clock);
  ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
  for (int i = 0; i < 59; ++i) {
    clock->advance(seconds(1));
    ASSERT_TRUE(take_rate_token(buckets, "ann", "/api/view")) << i;
  }
  clock->advance(seconds(1));
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
}

TEST(RateBuckets, NeverHoldMoreThanTheLimit) {
  auto clock = manual_clock();
  RateBuckets buckets(3, 0, clock);
  ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
  clock->advance(std::chrono::hours(5));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
  EXPECT_TRUE(take_rate_token(buckets, "ann", "/api/view"));
}

TEST(RateBuckets, OneBucketPerUserAndKind) {
  auto clock = manual_clock();
  RateBuckets buckets(2, 1, clock);
  const char* git = "/owner/name.git/info/refs";
  EXPECT_FALSE(take_rate_token(buckets, "ann", git));
  EXPECT_TRUE(take_rate_token(buckets, "ann", git));
  EXPECT_FALSE(take_rate_token(buckets, "bob", git));  // another user
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/api/view"));  // another kind
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/r/owner/name"));
  EXPECT_TRUE(take_rate_token(buckets, "ann", "/account"));
  EXPECT_FALSE(take_rate_token(buckets, "Ann", "/account"));  // users compare byte for byte
}

TEST(RateBuckets, OnlyTheGitLimitLeavesApiAndPagesUnlimited) {
  RateBuckets buckets(0, 2, manual_clock());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
    ASSERT_FALSE(take_rate_token(buckets, "ann", "/r/owner/name"));
  }
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/o/n.git/info/refs"));
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/o/n.git/git-upload-pack"));
  EXPECT_TRUE(take_rate_token(buckets, "ann", "/o/n.git/git-upload-pack"));
}

TEST(RateBuckets, TheLargestLimitDoesNotOverflow) {
  auto clock = manual_clock();
  RateBuckets buckets(UINT32_MAX, UINT32_MAX, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
  clock->advance(std::chrono::hours(24 * 365 * 30));
  EXPECT_FALSE(take_rate_token(buckets, "ann", "/api/view"));
}

TEST(RateBuckets, NoTableWhenBothLimitsAreZero) {
  EXPECT_EQ(make_rate_buckets(0, 0), nullptr);
  auto api_only = make_rate_buckets(5, 0);
  ASSERT_NE(api_only, nullptr);
  EXPECT_EQ(api_only->api_per_minute(), 5u);
  EXPECT_EQ(api_only->git_per_minute(), 0u);
}

// A request git makes of a repository is Git whatever its owner is called:
// the head policy streams its body to git rather than holding it to the
// API's limit.
TEST(RateKind, GitForGitsOwnRequestsAndRepositoryPathsOutsideTheApi) {
  const std::pair<std::string, RateKind> cases[] = {
      {"/owner/name.git/info/refs", RateKind::Git},
      {"/owner/name.git", RateKind::Git},
      {"/api/x.git/info/refs", RateKind::Git},
      {"/api/x.git/git-receive-pack", RateKind::Git},
      {"/p/x.git/git-upload-pack", RateKind::Git},
      {"/api/x.git/settings", RateKind::Api},
      {"/api/view", RateKind::Api},
      {"/r/owner/name", RateKind::Api},
      {"/account", RateKind::Api},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(rate_kind_of(path), kind) << path;
}

TEST(RateLimitedReply, TextForGitJsonOtherwise) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/owner/name.git/info/refs", "text/plain; charset=utf-8", "rate limit exceeded; retry in 7s\n"},
      {"/account", "application/json", R"({"error":"rate limit exceeded; retry in 7s","retry_after_secs":7})"},
      {"/api/view", "application/json", R"({"error":"rate limit exceeded; retry in 7s","retry_after_secs":7})"},
      {"/api/o/n.git/x", "application/json", R"({"error":"rate limit exceeded; retry in 7s","retry_after_secs":7})"},
      {"/api/n.git/info/refs", "text/plain; charset=utf-8", "rate limit exceeded; retry in 7s\n"},
  };
  for (const Case& c : cases) {
    Response r = rate_limited_reply(c.path, 7);
    EXPECT_EQ(r.status, 429) << c.path;
    ASSERT_EQ(r.headers.size(), 2u) << c.path;
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, c.content_type) << c.path;
    EXPECT_EQ(r.headers[1].name, "Retry-After");
    EXPECT_EQ(r.headers[1].value, "7");
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(RateLimitedNotice, NamesTheWait) {
  RateLimitNotice n = rate_limited_notice(12);
  EXPECT_EQ(n.title, "Too many requests, briefly");
  EXPECT_EQ(n.status, 429);
  EXPECT_EQ(n.code, "rate_limited");
  EXPECT_EQ(n.expected, "requests within this node's per-user rate");
  EXPECT_EQ(n.found, "12 seconds");
}

}  // namespace
}  // namespace orvel::http
