// PublicLimiter: the budget of the requests that need no credential (sign-in
// and sign-out, passkey and access endpoints, /robots.txt, /join, the card
// image and the front page for anonymous visitors).
//
// Two fixed windows of 60 seconds each request must pass:
//   - one per client address: at most 60 public requests per window, so one
//     client spends only its own budget and cannot lock every anonymous user
//     out of sign-in, /join and access requests;
//   - one node-wide: at most 600 per window, whoever sends them, as a ceiling
//     on the work all anonymous clients together can cause.
// A window rolls only when a request of its own arrives at least 60 seconds
// after its start; a refused request counts in neither window. The refusal's
// Retry-After is the time left in the window that refused (the later of the
// two when both do), rounded up, at least 1 second.
//
// The per-address table holds at most 4096 windows; when it is full a new
// address first drops every window that has run out and, if none has, the
// one that started first, so memory stays bounded whatever the number of
// addresses.
//
// The client address is the connection's peer address. Behind a TLS proxy
// (--behind-tls-proxy), where every connection comes from the proxy, it is
// the last hop of the last X-Forwarded-For header, which the proxy appends,
// in any form proxies write it: an address alone, with the client's port
// ("203.0.113.9:40001"), an IPv6 address bracketed with or without its port
// ("[2001:db8::1]:443"), optionally quoted. A forwarded value is never read
// otherwise, so a client cannot choose its own address. A request without
// the header counts as its peer (the node's own hook callbacks, a health
// check of the proxy); a last hop that is there but cannot be read is never
// counted as the proxy: the front door refuses such a request with 400
// (unreadable_forwarded_hop). An IPv6 client counts by its /64 network, the
// block one host is usually given.
//
//   client_address_key("10.0.0.7", {}, false)                             "10.0.0.7"
//   client_address_key("::1", {X-Forwarded-For: 203.0.113.9}, true)        "203.0.113.9"
//   client_address_key("::1", {X-Forwarded-For: 203.0.113.9:40001}, true)  "203.0.113.9"
//   client_address_key("2001:db8:1:2:aa::5", {}, false)             "2001:db8:1:2::/64"
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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

inline constexpr uint32_t kPublicWindowLimit = 600;
inline constexpr uint32_t kPublicPerAddressLimit = 60;
inline constexpr size_t kPublicAddressWindows = 4096;
inline constexpr std::chrono::seconds kPublicWindow{60};

// The address a public request is counted under (see above).
std::string client_address_key(std::string_view peer_address, const Headers& headers, bool behind_tls_proxy);

// The address text of one forwarded hop (see above), without its port,
// brackets or quotes; nothing when it names no IP address.
std::optional<std::string_view> forwarded_hop_address(std::string_view hop);

// Behind the proxy, the last forwarded hop (its first 64 bytes) when the
// request carries one this node cannot read; nothing otherwise.
std::optional<std::string> unreadable_forwarded_hop(const Headers& headers, bool behind_tls_proxy);

// The text of the 400 given to a request whose forwarded hop cannot be read.
std::string unreadable_forwarded_hop_text(std::string_view hop);

class PublicLimiter {
 public:
  // The node-wide window starts now on the clock's monotonic time; an
  // address's window starts at its first request. A per-address limit of 0
  // keeps no address windows (the node-wide window alone).
  explicit PublicLimiter(std::shared_ptr<const FrontDoorClock> clock = system_front_door_clock(),
                         uint32_t window_limit = kPublicWindowLimit,
                         uint32_t per_address_limit = kPublicPerAddressLimit,
                         size_t max_addresses = kPublicAddressWindows);
  PublicLimiter(const PublicLimiter&) = delete;
  PublicLimiter& operator=(const PublicLimiter&) = delete;

  // Nothing when the request of the client `address_key` is admitted (and
  // counted in both windows); otherwise the wait.
  std::optional<Throttled> admit(std::string_view address_key);

  // Whether admit() would refuse the client now, counting nothing: the HTTP
  // server asks before it reads an anonymous body, so that a refused client
  // never has its body held (the router's admit() still decides).
  bool would_refuse(std::string_view address_key) const;

  // Set once at start-up, before the first request, with --behind-tls-proxy.
  void trust_forwarded_address() { behind_tls_proxy_.store(true, std::memory_order_relaxed); }
  bool trusts_forwarded_address() const { return behind_tls_proxy_.load(std::memory_order_relaxed); }

  // The number of address windows held (at most max_addresses).
  size_t address_windows() const;

 private:
  struct AddressWindow {
    std::string key;
    std::chrono::steady_clock::time_point start;
    uint32_t count = 0;
  };
  using WindowList = std::list<AddressWindow>;

  // Makes room for one more address window. Caller holds mutex_.
  void make_room(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const FrontDoorClock> clock_;
  const uint32_t window_limit_;
  const uint32_t per_address_limit_;
  const size_t max_addresses_;
  std::atomic<bool> behind_tls_proxy_{false};
  // "public limiter lock": guards window_start_, window_count_, by_start_ and
  // by_key_; held only for the arithmetic, never across I/O.
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_;
  uint32_t window_count_ = 0;
  WindowList by_start_;  // address windows, oldest start first
  std::unordered_map<std::string_view, WindowList::iterator> by_key_;  // keys point into by_start_
};

// The router's public-group step: nothing admits the request; a refusal is
// answered with public_limit_reply and logged as "anon".
std::optional<Throttled> admit_public_request(PublicLimiter& limiter, const HttpRequest& request);

// The 429 of the public limiter, sent by send_response: body "too many
// requests\n" (18 bytes), headers Content-Type "text/plain; charset=UTF-8",
// then Retry-After.
Response public_limit_reply(const Throttled& throttled);

}  // namespace orvel::http
