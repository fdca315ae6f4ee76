// Where a webhook request would go, and whether it may go there.
//
// check_hook_target parses the subscription's URL into scheme, host and port,
// resolves the host once and judges the answer:
//   - "scheme://authority/...": the authority runs to the first '/', '?' or
//     '#'; no '@' anywhere in it; "[v6]" or "[v6]:port" bracketed, otherwise
//     the last ':' separates the port; a port is an optional '+' and decimal
//     digits up to 65535; default 443 for https, 80 for http;
//   - every character after "://" one that RFC 3986 lets a URL hold, and
//     brackets only around an IPv6 host: no space, control, byte outside
//     ASCII, quote, backslash, [ ] { } | ^ ` < > anywhere else;
//   - without allow-private, no resolved address may be internal
//     (is_internal_address);
//   - plain http only to a loopback first address (127.0.0.0/8 or ::1), since
//     the request carries the subscription's secret.
// The first address is the one delivered to: curl is pinned to it.
// Every failure is a refusal reason (text), journalled by the delivery.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "node/hooks/hook_subscriptions.h"

namespace orvel {

struct IpAddress {
  bool v6 = false;
  // IPv4 in bytes[0..4), IPv6 in all 16 bytes; network order.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4_from(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // An IPv4 dotted quad or IPv6 literal (no brackets, no zone); nothing otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  // Dotted quad, or the compressed IPv6 form of RFC 5952 without brackets.
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// The system's resolver behind an interface, so tests can answer for names.
class HookResolver {
 public:
  virtual ~HookResolver() = default;
  // The stream-socket addresses of (host, port) in the resolver's order,
  // duplicates kept; or the resolver's error text.
  virtual Result<std::vector<IpAddress>, std::string> resolve(const std::string& host, uint16_t port) = 0;
};

// getaddrinfo; lives for the whole process.
std::shared_ptr<HookResolver> system_hook_resolver();

struct HookUrl {
  bool https = false;
  std::string host;  // between the brackets for a bracketed host
  uint16_t port = 0;

  bool operator==(const HookUrl&) const = default;
};

struct HookTarget {
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::vector<IpAddress> addresses;  // never empty; the first is delivered to
};

// Steps up to the resolution: scheme, authority, credentials, brackets, port,
// host, characters.
Result<HookUrl, std::string> parse_hook_url(std::string_view url);

// Parses, resolves once (a literal address resolves to itself without asking
// the resolver) and judges; the reason text on refusal.
Result<HookTarget, std::string> check_hook_target(const HookSubscription& sub, HookResolver& resolver);

// Every range of the IANA special-purpose address registries for IPv4 and
// IPv6 (loopback, private, link-local, documentation, benchmarking, reserved,
// anycast services, translation and tunnel prefixes), multicast and IPv6
// site-local: none must receive a request made on an outsider's behalf.
// IPv4 addresses embedded in IPv6 (mapped ::ffff:0:0/96, translated
// ::ffff:0:0:0/96, compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) are
// judged by the IPv4 rows; the local-use NAT64 prefix 64:ff9b:1::/48, whose
// embedding depends on the network's prefix length, is internal whole.
bool is_internal_address(const IpAddress& address);

// 127.0.0.0/8 or ::1 (a mapped 127 address does not count).
bool is_loopback_address(const IpAddress& address);

}  // namespace orvel
