#include "node/http/public_limiter.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "node/http/request_headers.h"

namespace orvel::http {

namespace {

// The key of an address in text form, or nothing when it is no IP address.
std::optional<std::string> address_key(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string z(text);
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr v4{};
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return std::string(buf);
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

}  // namespace

std::string client_address_key(std::string_view peer_address, const Headers& headers, bool behind_tls_proxy) {
  if (behind_tls_proxy) {
    const Header* last = nullptr;
    for (const Header& h : headers) {
      if (header_name_equals(h.name, "X-Forwarded-For")) last = &h;
    }
    if (last) {
      std::string_view hops = last->value;
      const size_t comma = hops.rfind(',');
      std::string_view hop = trim_blanks(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
      if (std::optional<std::string> key = address_key(hop)) return std::move(*key);
    }
  }
  if (std::optional<std::string> key = address_key(peer_address)) return std::move(*key);
  return std::string(peer_address);
}

PublicLimiter::PublicLimiter(std::shared_ptr<const FrontDoorClock> clock, uint32_t window_limit,
                             uint32_t per_address_limit, size_t max_addresses)
    : clock_(std::move(clock)),
      window_limit_(window_limit),
      per_address_limit_(per_address_limit),
      max_addresses_(max_addresses == 0 ? 1 : max_addresses),
      window_start_(clock_->monotonic_now()) {}

namespace {

// Whether a window that started at `start` has run out at `now`. A clock read
// before another request opened the window leaves it standing.
bool window_over(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  return now >= start && now - start >= kPublicWindow;
}

std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point now) {
  auto into_window = now > start ? now - start : std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kPublicWindow - into_window);
}

}  // namespace

void PublicLimiter::make_room(std::chrono::steady_clock::time_point now) {
  while (!by_start_.empty() && window_over(by_start_.front().start, now)) {
    by_key_.erase(by_start_.front().key);
    by_start_.pop_front();
  }
  while (by_start_.size() >= max_addresses_) {
    by_key_.erase(by_start_.front().key);
    by_start_.pop_front();
  }
}

std::optional<Throttled> PublicLimiter::admit(std::string_view address_key) {
  const auto now = clock_->monotonic_now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_over(window_start_, now)) {
    window_start_ = now;
    window_count_ = 0;
  }
  auto found = by_key_.find(address_key);
  if (found != by_key_.end() && window_over(found->second->start, now)) {
    // A new window for this address: it moves to the newest end.
    found->second->start = now;
    found->second->count = 0;
    by_start_.splice(by_start_.end(), by_start_, found->second);
  }

  std::optional<std::chrono::nanoseconds> wait;
  if (window_count_ >= window_limit_) wait = time_left(window_start_, now);
  if (found != by_key_.end() && found->second->count >= per_address_limit_) {
    std::chrono::nanoseconds left = time_left(found->second->start, now);
    if (!wait || left > *wait) wait = left;
  }
  if (wait) return Throttled{retry_after_secs_of(*wait)};

  ++window_count_;
  if (found != by_key_.end()) {
    ++found->second->count;
  } else if (per_address_limit_ > 0) {
    make_room(now);
    by_start_.push_back(AddressWindow{std::string(address_key), now, 1});
    auto it = std::prev(by_start_.end());
    by_key_.emplace(std::string_view(it->key), it);
  }
  return std::nullopt;
}

bool PublicLimiter::would_refuse(std::string_view address_key) const {
  const auto now = clock_->monotonic_now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!window_over(window_start_, now) && window_count_ >= window_limit_) return true;
  const auto found = by_key_.find(address_key);
  return found != by_key_.end() && !window_over(found->second->start, now) &&
         found->second->count >= per_address_limit_;
}

size_t PublicLimiter::address_windows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_start_.size();
}

std::optional<Throttled> admit_public_request(PublicLimiter& limiter, const HttpRequest& request) {
  return limiter.admit(client_address_key(request.peer_address(), request.headers(), limiter.trusts_forwarded_address()));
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
