/*
 * Charges each request to a token bucket chosen by user and kind, and builds the replies for an
 * empty one. The log path decides the kind, and take() refills the bucket for the time passed,
 * then either spends a token or works out the wait. Buckets are kept in whole units under one
 * lock, so nothing is lost to rounding between calls.
 */
#include "node/http/rate_buckets.h"

#include <limits>

#include "common/json_writer.h"
#include "node/http/request_paths.h"

namespace orvel::http {

namespace {

using u128 = unsigned __int128;

// One token in fixed point: a bucket of limit N gains N units per nanosecond
// (N/60 tokens per second), so one token is 60 seconds' worth of nanoseconds.
constexpr u128 kUnitsPerToken = 60'000'000'000;

uint64_t saturate(u128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

}  // namespace

RateKind rate_kind_of(std::string_view log_path) {
  if (is_git_service_path(log_path)) return RateKind::Git;
  // Paths under "/api/" stay Api even if split_git_path would find a repository in them.
  if (log_path.substr(0, 5) != "/api/" && split_git_path(log_path)) return RateKind::Git;
  return RateKind::Api;
}

RateBuckets::RateBuckets(uint32_t api_per_minute, uint32_t git_per_minute,
                         std::shared_ptr<const FrontDoorClock> clock)
    : clock_(std::move(clock)), api_per_minute_(api_per_minute), git_per_minute_(git_per_minute) {}

std::optional<Throttled> RateBuckets::take(std::string_view user, RateKind kind) {
  const uint32_t limit = kind == RateKind::Api ? api_per_minute_ : git_per_minute_;
  if (limit == 0) return std::nullopt;
  const auto now = clock_->monotonic_now();
  // With the largest uint32_t limit this is about 2.6 × 10^20 units, more than 64 bits hold, hence
  // the 128-bit type.
  const u128 capacity = u128{limit} * kUnitsPerToken;

  std::lock_guard<std::mutex> lock(mutex_);
  auto& table = buckets_[kind == RateKind::Api ? 0 : 1];
  auto it = table.find(std::string(user));
  if (it == table.end()) it = table.emplace(std::string(user), RateBucket{capacity, now}).first;
  RateBucket& bucket = it->second;

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.last_refill).count();
  // The clock is read before the lock, so another thread may already have stored a later time. A
  // negative span must not reach the unsigned cast, where it would become a huge gain.
  if (elapsed > 0) {
    u128 gained = static_cast<u128>(elapsed) * limit;
    // At limit 60, half a second gains 500,000,000 × 60 = 30,000,000,000 units, half a token. The
    // gain is capped at the capacity, so idle time cannot build a larger burst.
    bucket.units = capacity - bucket.units <= gained ? capacity : bucket.units + gained;
  }
  bucket.last_refill = now;

  if (bucket.units >= kUnitsPerToken) {
    bucket.units -= kUnitsPerToken;
    return std::nullopt;
  }
  // (1 - tokens) / (limit / 60) seconds = missing units / (limit × 10^9) seconds.
  const u128 missing = kUnitsPerToken - bucket.units;
  // Adding per_second - 1 before dividing rounds up. At limit 1, ten seconds after the only token
  // was spent, 50,000,000,000 units are missing and 1,000,000,000 arrive per second, which gives
  // 50.
  const u128 per_second = u128{limit} * 1'000'000'000;
  const u128 secs = (missing + per_second - 1) / per_second;
  return Throttled{secs == 0 ? 1 : saturate(secs)};
}

std::shared_ptr<RateBuckets> make_rate_buckets(uint32_t api_per_minute, uint32_t git_per_minute,
                                               std::shared_ptr<const FrontDoorClock> clock) {
  // The result is null when nothing is limited; take_rate_token takes a reference, so callers have
  // to test the pointer first.
  if (api_per_minute == 0 && git_per_minute == 0) return nullptr;
  return std::make_shared<RateBuckets>(api_per_minute, git_per_minute, std::move(clock));
}

std::optional<Throttled> take_rate_token(RateBuckets& buckets, std::string_view user, std::string_view log_path) {
  return buckets.take(user, rate_kind_of(log_path));
}

Response rate_limited_reply(std::string_view path, uint64_t wait_secs) {
  const bool text_form = rate_kind_of(path) == RateKind::Git;
  // Both forms share this sentence; only the text form adds a newline.
  std::string message = "rate limit exceeded; retry in " + std::to_string(wait_secs) + "s";
  Response r;
  r.status = 429;
  if (text_form) {
    r.headers.push_back(Header{"Content-Type", "text/plain; charset=utf-8"});
    r.body = std::move(message);
    r.body.push_back('\n');
  } else {
    r.headers.push_back(Header{"Content-Type", "application/json"});
    CompactWriter w;
    w.begin_object();
    w.key("error");
    w.string(message);
    w.comma();
    w.key("retry_after_secs");
    w.u64(wait_secs);
    w.end_object();
    r.body = w.take();
  }
  r.headers.push_back(Header{"Retry-After", std::to_string(wait_secs)});
  return r;
}

RateLimitNotice rate_limited_notice(uint64_t wait_secs) {
  RateLimitNotice n;
  n.title = "Too many requests, briefly";
  n.status = 429;
  n.code = "rate_limited";
  n.what_happened =
      "This credential has spent its request allowance for the moment. Nothing is wrong with the node or with what "
      "you asked for.";
  n.what_to_do =
      "Wait, then reload. If this keeps happening while you are reading rather than scripting, the operator set the "
      "limit low enough to catch a person and would want to know.";
  n.expected = "requests within this node's per-user rate";
  // The wait appears only in this field; the rest of the notice is fixed text.
  n.found = std::to_string(wait_secs) + " seconds";
  return n;
}

}  // namespace orvel::http
