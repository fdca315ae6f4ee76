#include "node/http/public_limiter.h"

#include <string>

namespace orvel::http {

PublicLimiter::PublicLimiter(std::shared_ptr<const FrontDoorClock> clock, uint32_t window_limit)
    : clock_(std::move(clock)), window_limit_(window_limit), window_start_(clock_->monotonic_now()) {}

std::optional<Throttled> PublicLimiter::admit() {
  const auto now = clock_->monotonic_now();
  std::lock_guard<std::mutex> lock(mutex_);
  // A clock read before another request opened the window leaves it standing.
  if (now >= window_start_ && now - window_start_ >= kPublicWindow) {
    window_start_ = now;
    window_count_ = 0;
  }
  if (window_count_ >= window_limit_) {
    auto into_window = now > window_start_ ? now - window_start_ : std::chrono::steady_clock::duration::zero();
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(kPublicWindow - into_window);
    return Throttled{retry_after_secs_of(left)};
  }
  ++window_count_;
  return std::nullopt;
}

Response public_limit_reply(const Throttled& throttled) {
  Response r;
  r.status = 429;
  r.headers.push_back(Header{"Content-Type", "text/plain; charset=UTF-8"});
  r.headers.push_back(Header{"Retry-After", std::to_string(throttled.retry_after_secs)});
  r.body = "too many requests\n";
  return r;
}

}  // namespace orvel::http
