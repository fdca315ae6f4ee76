// RateBuckets: one token bucket per authenticated user and kind of request,
// filled at the per-minute rates of --rate-limit-api and --rate-limit-git.
//
// A bucket of limit N holds at most N tokens, starts full and refills at N/60
// tokens per second, so a user may spend N requests at once and then one
// every 60/N seconds. A limit of 0 leaves that kind unlimited. The arithmetic
// is exact (fixed point in 1/60,000,000,000 of a token), so a wait that is a
// whole number of seconds is never rounded up to the next one.
//
// Refusals: Retry-After = max(1, ceil((1 - tokens) / rate)) seconds.
//   limit 60, the 61st request of a burst           -> Retry-After 1
//   limit 1, a second request 10 s after the first   -> Retry-After 50
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "node/http/front_door_clock.h"
#include "node/http/http_request.h"
#include "node/http/throttled.h"

namespace orvel::http {

enum class RateKind { Api, Git };

// Git when the path is a request of git's own (is_git_service_path), or does
// not begin with "/api/" and names a repository (split_git_path); every other
// request, pages included, is Api. The head policy streams the body of a Git
// request to the git gateway, so this is also what decides a push's body is
// never held to the API's limit.
RateKind rate_kind_of(std::string_view log_path);

class RateBuckets {
 public:
  RateBuckets(uint32_t api_per_minute, uint32_t git_per_minute,
              std::shared_ptr<const FrontDoorClock> clock = system_front_door_clock());
  RateBuckets(const RateBuckets&) = delete;
  RateBuckets& operator=(const RateBuckets&) = delete;

  uint32_t api_per_minute() const { return api_per_minute_; }
  uint32_t git_per_minute() const { return git_per_minute_; }

  // Takes one token from the bucket of (user, kind), creating it full on first
  // use. Nothing admits the request; otherwise the wait.
  std::optional<Throttled> take(std::string_view user, RateKind kind);

 private:
  struct RateBucket {
    unsigned __int128 units;  // tokens × kUnitsPerToken, never above the capacity
    std::chrono::steady_clock::time_point last_refill;
  };

  std::shared_ptr<const FrontDoorClock> clock_;
  const uint32_t api_per_minute_;
  const uint32_t git_per_minute_;
  std::mutex mutex_;  // "rate bucket lock": guards buckets_
  std::unordered_map<std::string, RateBucket> buckets_[2];  // by RateKind, then user; never shrinks
};

// The bucket table the node installs: none when both limits are 0.
std::shared_ptr<RateBuckets> make_rate_buckets(uint32_t api_per_minute, uint32_t git_per_minute,
                                               std::shared_ptr<const FrontDoorClock> clock = system_front_door_clock());

// The router's per-user step: nothing admits the request. A refusal is answered
// with the notice page of rate_limited_notice (through send_html_page with
// status 429 and Retry-After) when is_page_path(log_path) holds, else with
// rate_limited_reply(log_path, ...) through send_response; it is logged with
// the user.
std::optional<Throttled> take_rate_token(RateBuckets& buckets, std::string_view user, std::string_view log_path);

// The 429 of an exhausted bucket for a request that is no page, sent by
// send_response. JSON {"error":"rate limit exceeded; retry in {N}s","retry_after_secs":N}
// with Content-Type "application/json" for an Api path (rate_kind_of); text
// "rate limit exceeded; retry in {N}s\n" with Content-Type "text/plain;
// charset=utf-8" for a Git path, which git shows its user. Headers
// Content-Type, then Retry-After.
Response rate_limited_reply(std::string_view path, uint64_t wait_secs);

// The fields of the notice page of an exhausted bucket (no links; the theme
// comes from the theme cookie), for render_notice_page.
struct RateLimitNotice {
  std::string title;
  uint16_t status = 429;
  std::string code;
  std::string what_happened;
  std::string what_to_do;
  std::string expected;
  std::string found;
};
RateLimitNotice rate_limited_notice(uint64_t wait_secs);

}  // namespace orvel::http
