// PublicLimiter: one node-wide fixed window over the requests that need no
// credential (sign-in and sign-out, passkey and access endpoints, /robots.txt,
// /join, the card image and the front page for anonymous visitors).
//
// At most 600 of them are admitted per 60-second window, whoever sends them.
// The window rolls only when a public request arrives at least 60 seconds
// after the window's start; a refused request does not count. The refusal's
// Retry-After is the time left in the window, rounded up, at least 1 second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "node/http/front_door_clock.h"
#include "node/http/http_request.h"
#include "node/http/throttled.h"

namespace orvel::http {

inline constexpr uint32_t kPublicWindowLimit = 600;
inline constexpr std::chrono::seconds kPublicWindow{60};

class PublicLimiter {
 public:
  // The first window starts now on the clock's monotonic time.
  explicit PublicLimiter(std::shared_ptr<const FrontDoorClock> clock = system_front_door_clock(),
                         uint32_t window_limit = kPublicWindowLimit);
  PublicLimiter(const PublicLimiter&) = delete;
  PublicLimiter& operator=(const PublicLimiter&) = delete;

  // Nothing when the request is admitted (and counted); otherwise the wait.
  std::optional<Throttled> admit();

 private:
  std::shared_ptr<const FrontDoorClock> clock_;
  const uint32_t window_limit_;
  std::mutex mutex_;  // "public limiter lock": guards window_start_ and window_count_
  std::chrono::steady_clock::time_point window_start_;
  uint32_t window_count_ = 0;
};

// The router's public-group step: nothing admits the request; a refusal is
// answered with public_limit_reply and logged as "anon".
inline std::optional<Throttled> admit_public_request(PublicLimiter& limiter) { return limiter.admit(); }

// The 429 of the public limiter, sent by send_response: body "too many
// requests\n" (18 bytes), headers Content-Type "text/plain; charset=UTF-8",
// then Retry-After.
Response public_limit_reply(const Throttled& throttled);

}  // namespace orvel::http
