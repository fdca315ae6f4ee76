// The public limiter's window and the per-user token buckets, with a clock the
// tests move, and the 429 answers they lead to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Admits `n` requests, which must all pass.
void admit_n(PublicLimiter& limiter, int n) {
  for (int i = 0; i < n; ++i) ASSERT_FALSE(admit_public_request(limiter)) << "request " << i + 1;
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
    EXPECT_EQ(refused(admit_public_request(limiter)), std::optional<uint64_t>(c.retry_after))
        << c.into_window.count() << " ms into the window";
  }
}

TEST(PublicLimiter, ANewWindowOpensSixtySecondsAfterTheLastOne) {
  auto clock = manual_clock();
  PublicLimiter limiter(clock);
  admit_n(limiter, 600);
  clock->advance(milliseconds(59999));
  EXPECT_TRUE(admit_public_request(limiter));
  clock->advance(milliseconds(1));
  admit_n(limiter, 600);  // the window starts at this request
  EXPECT_EQ(refused(admit_public_request(limiter)), std::optional<uint64_t>(60));
  clock->advance(seconds(45));
  EXPECT_EQ(refused(admit_public_request(limiter)), std::optional<uint64_t>(15));
}

TEST(PublicLimiter, WindowIsNodeWideAcrossThreads) {
  PublicLimiter limiter(manual_clock());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 125; ++i) {
        if (!admit_public_request(limiter)) ++admitted;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 600);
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

TEST(RateKind, GitOnlyForRepositoryPathsOutsideTheApi) {
  const std::pair<std::string, RateKind> cases[] = {
      {"/owner/name.git/info/refs", RateKind::Git},
      {"/owner/name.git", RateKind::Git},
      {"/api/x.git/info/refs", RateKind::Api},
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
