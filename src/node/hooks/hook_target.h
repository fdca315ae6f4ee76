// Where a webhook request would go, and whether it may go there.
//
// check_hook_target parses the subscription's URL into scheme, host and port,
// resolves the host once and judges the answer:
//   - "scheme://authority/...": the authority runs to the first '/', '?' or
//     '#'; no '@' anywhere in it; "[v6]" or "[v6]:port" bracketed, otherwise
//     the last ':' separates the port; a port is an optional '+' and decimal
//     digits up to 65535; default 443 for https, 80 for http;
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

// Steps up to the resolution: scheme, authority, credentials, brackets, port, host.
Result<HookUrl, std::string> parse_hook_url(std::string_view url);

// Parses, resolves once (a literal address resolves to itself without asking
// the resolver) and judges; the reason text on refusal.
Result<HookTarget, std::string> check_hook_target(const HookSubscription& sub, HookResolver& resolver);

// Loopback, private, link-local, documentation, multicast and the other
// ranges that must not receive a request made on an outsider's behalf.
// IPv4 addresses embedded in IPv6 (mapped, compatible, NAT64, 6to4) are
// judged by the IPv4 rows.
bool is_internal_address(const IpAddress& address);

// 127.0.0.0/8 or ::1 (a mapped 127 address does not count).
bool is_loopback_address(const IpAddress& address);

}  // namespace orvel
