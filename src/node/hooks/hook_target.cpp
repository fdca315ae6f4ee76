#include "node/hooks/hook_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orvel {

namespace {

constexpr std::string_view kNoHost = "the target url names no host";
constexpr std::string_view kBadPort = "the target url has a bad port";

// An optional single '+' and one or more decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool in_v4(const uint8_t* a, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, int prefix) {
  const uint8_t net[4] = {b0, b1, b2, b3};
  for (int i = 0; i < 4 && prefix > 0; ++i, prefix -= 8) {
    uint8_t mask = prefix >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - prefix));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool is_internal_v4(const uint8_t* a) {
  return in_v4(a, 0, 0, 0, 0, 8) ||         // this network
         in_v4(a, 10, 0, 0, 0, 8) ||        // private
         in_v4(a, 100, 64, 0, 0, 10) ||     // shared address space
         in_v4(a, 127, 0, 0, 0, 8) ||       // loopback
         in_v4(a, 169, 254, 0, 0, 16) ||    // link-local
         in_v4(a, 172, 16, 0, 0, 12) ||     // private
         in_v4(a, 192, 0, 0, 0, 24) ||      // IETF protocol assignments
         in_v4(a, 192, 0, 2, 0, 24) ||      // documentation
         in_v4(a, 192, 168, 0, 0, 16) ||    // private
         in_v4(a, 198, 18, 0, 0, 15) ||     // benchmarking
         in_v4(a, 198, 51, 100, 0, 24) ||   // documentation
         in_v4(a, 203, 0, 113, 0, 24) ||    // documentation
         in_v4(a, 224, 0, 0, 0, 4) ||       // multicast
         in_v4(a, 255, 255, 255, 255, 32);  // limited broadcast
}

bool starts_with_bytes(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

bool is_internal_v6(const std::array<uint8_t, 16>& b) {
  // ::ffff:a.b.c.d (mapped), ::a.b.c.d (compatible, which holds :: and ::1
  // as 0.0.0.0/8 addresses), 64:ff9b::a.b.c.d and 64:ff9b:1::/48 (the NAT64
  // prefixes, the local-use one in its /96 form): the IPv4 address in the
  // last four bytes is where the request would go.
  bool zero10 = starts_with_bytes(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (zero10 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) return is_internal_v4(&b[12]);
  if (starts_with_bytes(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return is_internal_v4(&b[12]);
  if (starts_with_bytes(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return is_internal_v4(&b[12]);
  // 2002:a.b.c.d::/48, 6to4.
  if (b[0] == 0x20 && b[1] == 0x02) return is_internal_v4(&b[2]);
  if ((b[0] & 0xFE) == 0xFC) return true;                     // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;     // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;     // fec0::/10 site-local (deprecated)
  if (b[0] == 0xFF) return true;                              // ff00::/8 multicast
  return false;
}

class SystemResolver final : public HookResolver {
 public:
  Result<std::vector<IpAddress>, std::string> resolve(const std::string& host, uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      if (rc == EAI_SYSTEM) return Err(std::string(std::strerror(errno)));
      return Err(std::string(::gai_strerror(rc)));
    }
    std::vector<IpAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      IpAddress a;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(list);
    return out;
  }
};

}  // namespace

IpAddress IpAddress::v4_from(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::shared_ptr<HookResolver> system_hook_resolver() {
  static const std::shared_ptr<HookResolver> resolver = std::make_shared<SystemResolver>();
  return resolver;
}

bool is_internal_address(const IpAddress& address) {
  return address.v6 ? is_internal_v6(address.bytes) : is_internal_v4(address.bytes.data());
}

bool is_loopback_address(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

Result<HookUrl, std::string> parse_hook_url(std::string_view url) {
  HookUrl out;
  size_t sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return Err(std::string("a target url must start with http:// or https://"));
  out.https = scheme == "https";
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return Err(std::string(kNoHost));
  if (authority.find('@') != std::string_view::npos) return Err(std::string("a target url may not carry credentials"));
  uint16_t default_port = out.https ? 443 : 80;
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    size_t close = authority.find(']', 1);
    if (close == std::string_view::npos) return Err(std::string("unterminated [ipv6] host"));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  out.port = default_port;
  if (port_text) {
    std::optional<uint16_t> port = parse_port(*port_text);
    if (!port) return Err(std::string(kBadPort));
    out.port = *port;
  }
  if (host.empty()) return Err(std::string(kNoHost));
  out.host = host;
  return out;
}

Result<HookTarget, std::string> check_hook_target(const HookSubscription& sub, HookResolver& resolver) {
  Result<HookUrl, std::string> url = parse_hook_url(sub.url);
  if (!url) return Err(std::move(url.error()));
  HookTarget target;
  target.https = url->https;
  target.host = std::move(url->host);
  target.port = url->port;
  if (std::optional<IpAddress> literal = IpAddress::parse(target.host)) {
    target.addresses.push_back(*literal);
  } else {
    Result<std::vector<IpAddress>, std::string> answer = resolver.resolve(target.host, target.port);
    if (!answer) return Err(target.host + " does not resolve: " + answer.error());
    target.addresses = std::move(*answer);
  }
  if (target.addresses.empty()) return Err(target.host + " resolves to no address");
  if (!sub.allow_private) {
    for (const IpAddress& a : target.addresses) {
      if (is_internal_address(a)) {
        return Err(target.host + " resolves to " + a.text() +
                   ", which is loopback, private, link-local or otherwise internal; add `allow-private` to this "
                   "subscription if that is deliberate");
      }
    }
  }
  if (!target.https && !is_loopback_address(target.addresses.front())) {
    return Err(target.host +
               " is not loopback, so this subscription must use https: an http delivery carries the subscription "
               "secret in clear");
  }
  return target;
}

}  // namespace orvel
