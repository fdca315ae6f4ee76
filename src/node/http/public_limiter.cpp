/*
 * Turns a request into a client key and counts that key against two fixed windows, one for the
 * whole node and one for the key. The key comes from the peer address or, behind the proxy, from
 * the last forwarded hop, and is normalized so that different spellings of one address share a
 * count. admit() decides and counts under one lock, while would_refuse() applies the same tests
 * without changing anything. Address windows sit in a list, with new and renewed ones put at the
 * end, and a map of views into that list finds them by key, so both must change together.
 */
#include "node/http/public_limiter.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "node/http/request_headers.h"

namespace orvel::http {

namespace {

// The key of an address in text form, or nothing when it is no IP address.
std::optional<std::string> address_key(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating null, so text of that length or longer cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads up to a null byte, which a string_view does not promise, hence the copy.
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
  // Zeroing the low eight bytes keeps the network half: 2001:db8:1:2:aa::5 is written back as
  // "2001:db8:1:2::" and then gets its "/64".
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

}  // namespace

// The result is a view into the caller's text, so it lasts only as long as the header it was cut
// from. Blanks go before quotes, since the quote test looks at the outermost characters.
std::optional<std::string_view> forwarded_hop_address(std::string_view hop) {
  hop = trim_blanks(hop);
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"') hop = hop.substr(1, hop.size() - 2);
  // A port, when one follows: all digits, at most 65535.
  const auto is_port = [](std::string_view port) {
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
  };
  if (hop.starts_with('[')) {
    const size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hop.substr(close + 1);
    // After the bracket comes either nothing or a colon and a valid port; "[::1]x" and "[::1]:"
    // are both refused.
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return std::nullopt;
    const std::string_view inner = hop.substr(1, close - 1);
    // Only an IPv6 address is bracketed.
    if (inner.find(':') == std::string_view::npos || !address_key(inner)) return std::nullopt;
    return inner;
  }
  const size_t colon = hop.find(':');
  // IPv6 text has at least two colons, so a bare "::1" skips this branch and is read whole below.
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and its port.
    const std::string_view v4 = hop.substr(0, colon);
    if (!is_port(hop.substr(colon + 1)) || v4.find_first_not_of("0123456789.") != std::string_view::npos ||
        !address_key(v4)) {
      return std::nullopt;
    }
    return v4;
  }
  // An unbracketed IPv6 address cannot be told apart from one with a port added, so the whole text
  // has to parse as an address.
  if (!address_key(hop)) return std::nullopt;
  return hop;
}

namespace {

// The last hop of the last X-Forwarded-For header, when there is one.
std::optional<std::string_view> last_forwarded_hop(const Headers& headers) {
  const Header* last = nullptr;
  for (const Header& h : headers) {
    if (header_name_equals(h.name, "X-Forwarded-For")) last = &h;
  }
  if (!last) return std::nullopt;
  const std::string_view hops = last->value;
  const size_t comma = hops.rfind(',');
  return trim_blanks(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
}

// At most this much of an unreadable hop is quoted back or used as a key.
constexpr size_t kQuotedHopBytes = 64;

}  // namespace

std::optional<std::string> unreadable_forwarded_hop(const Headers& headers, bool behind_tls_proxy) {
  if (!behind_tls_proxy) return std::nullopt;
  const std::optional<std::string_view> hop = last_forwarded_hop(headers);
  // A missing header is no error here; client_address_key then falls back to the peer.
  if (!hop || forwarded_hop_address(*hop)) return std::nullopt;
  return std::string(hop->substr(0, kQuotedHopBytes));
}

std::string unreadable_forwarded_hop_text(std::string_view hop) {
  return "the last X-Forwarded-For hop, \"" + std::string(hop.substr(0, kQuotedHopBytes)) +
         "\", is no IP address (an address, with or without its port; IPv6 bracketed when a port follows); "
         "this node counts every client by its address behind the proxy and cannot count this request\n";
}

std::string client_address_key(std::string_view peer_address, const Headers& headers, bool behind_tls_proxy) {
  if (behind_tls_proxy) {
    if (const std::optional<std::string_view> hop = last_forwarded_hop(headers)) {
      if (const std::optional<std::string_view> address = forwarded_hop_address(*hop)) {
        if (std::optional<std::string> key = address_key(*address)) return std::move(*key);
      }
      // A hop the node cannot read is never counted as the proxy: it has
      // a key of its own (and the front door refuses the request).
      return "unreadable forwarded hop " + std::string(hop->substr(0, kQuotedHopBytes));
    }
  }
  if (std::optional<std::string> key = address_key(peer_address)) return std::move(*key);
  return std::string(peer_address);
}

// A maximum of 0 becomes 1, because make_room would otherwise go on to take the front of an empty
// list. The window start reads clock_, not the moved-from parameter, which relies on clock_ being
// declared before window_start_.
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

// A `now` earlier than the start counts as no time passed, so the wait never exceeds the full 60
// seconds.
std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::time_point now) {
  auto into_window = now > start ? now - start : std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kPublicWindow - into_window);
}

}  // namespace

// The first loop stops at the first window still running; the second drops from the front until
// one place is free. The map entry goes first each time, because its key is a view of the string
// that pop_front destroys.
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
    // splice relinks the node without moving it in memory, so the iterator and the key view held
    // in by_key_ stay valid.
    by_start_.splice(by_start_.end(), by_start_, found->second);
  }

  std::optional<std::chrono::nanoseconds> wait;
  // Both windows are tested before refusing, so that the longer wait is reported: 20 s left
  // node-wide and 45 s for the address give 45 s.
  if (window_count_ >= window_limit_) wait = time_left(window_start_, now);
  if (found != by_key_.end() && found->second->count >= per_address_limit_) {
    std::chrono::nanoseconds left = time_left(found->second->start, now);
    if (!wait || left > *wait) wait = left;
  }
  // Returning before the counters below is what keeps a refused request out of both windows.
  if (wait) return Throttled{retry_after_secs_of(*wait)};

  ++window_count_;
  if (found != by_key_.end()) {
    ++found->second->count;
  } else if (per_address_limit_ > 0) {
    // Room is made before the insert, so the table never passes its maximum. Eviction cannot touch
    // this client's window, since it has none yet.
    make_room(now);
    by_start_.push_back(AddressWindow{std::string(address_key), now, 1});
    auto it = std::prev(by_start_.end());
    // The map key must view the string inside the list node; a view of the argument could dangle
    // once the caller's text is gone.
    by_key_.emplace(std::string_view(it->key), it);
  }
  return std::nullopt;
}

// A window that has run out is treated as having room instead of being rolled, so the state stays
// as it was for admit() to update.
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
