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

// The characters RFC 3986 lets a URL hold, brackets aside: unreserved,
// sub-delims, the other gen-delims and the percent sign. Brackets are held
// only around an IPv6 host; nothing else reaches curl, so it has nothing to
// expand ([a-b], {x,y}) or to read as white space.
bool is_url_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?#%").find(c) != std::string_view::npos;
}

// "the target url holds `{`, which a url may not hold; write it as %7B".
std::string not_a_url_character(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  std::string encoded = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  std::string what;
  if (c == ' ') {
    what = "a space";
  } else if (byte > 0x20 && byte < 0x7F) {
    what = std::string("`") + c + "`";
  } else {
    what = "the byte 0x" + encoded.substr(1);
  }
  return "the target url holds " + what + ", which a url may not hold; write it as " + encoded;
}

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

// The IANA IPv4 special-purpose address registry, every row, with multicast
// beside it: none of them is a receiver on the public Internet.
bool is_internal_v4(const uint8_t* a) {
  return in_v4(a, 0, 0, 0, 0, 8) ||         // this network
         in_v4(a, 10, 0, 0, 0, 8) ||        // private
         in_v4(a, 100, 64, 0, 0, 10) ||     // shared address space
         in_v4(a, 127, 0, 0, 0, 8) ||       // loopback
         in_v4(a, 169, 254, 0, 0, 16) ||    // link-local
         in_v4(a, 172, 16, 0, 0, 12) ||     // private
         in_v4(a, 192, 0, 0, 0, 24) ||      // IETF protocol assignments
         in_v4(a, 192, 0, 2, 0, 24) ||      // documentation
         in_v4(a, 192, 31, 196, 0, 24) ||   // AS112
         in_v4(a, 192, 52, 193, 0, 24) ||   // AMT
         in_v4(a, 192, 88, 99, 0, 24) ||    // 6to4 relay anycast (deprecated)
         in_v4(a, 192, 168, 0, 0, 16) ||    // private
         in_v4(a, 192, 175, 48, 0, 24) ||   // AS112 direct delegation
         in_v4(a, 198, 18, 0, 0, 15) ||     // benchmarking
         in_v4(a, 198, 51, 100, 0, 24) ||   // documentation
         in_v4(a, 203, 0, 113, 0, 24) ||    // documentation
         in_v4(a, 224, 0, 0, 0, 4) ||       // multicast
         in_v4(a, 240, 0, 0, 0, 4);         // reserved, and the limited broadcast address
}

bool starts_with_bytes(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// Whether the first `bits` bits of `b` are those of `prefix` (given whole bytes
// and a last partial one).
bool in_v6(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> prefix, int bits) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (bits <= 0) break;
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((b[i++] & mask) != (p & mask)) return false;
    bits -= 8;
  }
  return true;
}

// The IANA IPv6 special-purpose address registry with multicast and the
// deprecated site-local range beside it. The forms that carry an IPv4
// address a translator or tunnel would reach are judged by that address.
bool is_internal_v6(const std::array<uint8_t, 16>& b) {
  // ::a.b.c.d (compatible, which holds :: and ::1 as 0.0.0.0/8 addresses),
  // ::ffff:a.b.c.d (mapped), ::ffff:0:a.b.c.d (translated), and
  // 64:ff9b::a.b.c.d (the well-known NAT64 prefix).
  bool zero8 = starts_with_bytes(b, {0, 0, 0, 0, 0, 0, 0, 0});
  if (zero8 && b[8] == 0 && b[9] == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
    return is_internal_v4(&b[12]);
  if (zero8 && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return is_internal_v4(&b[12]);
  if (starts_with_bytes(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) return is_internal_v4(&b[12]);
  // 2002:a.b.c.d::/48, 6to4.
  if (b[0] == 0x20 && b[1] == 0x02) return is_internal_v4(&b[2]);
  return in_v6(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48) ||  // 64:ff9b:1::/48 local-use translation
         in_v6(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64) ||        // 100::/64 discard-only
         in_v6(b, {0x01, 0x00, 0, 0, 0, 0, 0, 1}, 64) ||        // 100:0:0:1::/64 dummy prefix
         in_v6(b, {0x20, 0x01, 0x00}, 23) ||                    // 2001::/23 IETF protocol assignments, Teredo
         in_v6(b, {0x20, 0x01, 0x0D, 0xB8}, 32) ||              // 2001:db8::/32 documentation
         in_v6(b, {0x26, 0x20, 0x00, 0x4F, 0x80, 0x00}, 48) ||  // 2620:4f:8000::/48 AS112 direct delegation
         in_v6(b, {0x3F, 0xFF, 0x00}, 20) ||                    // 3fff::/20 documentation
         in_v6(b, {0x5F, 0x00}, 16) ||                          // 5f00::/16 segment routing
         in_v6(b, {0xFC}, 7) ||                                 // fc00::/7 unique local
         in_v6(b, {0xFE, 0x80}, 10) ||                          // fe80::/10 link-local
         in_v6(b, {0xFE, 0xC0}, 10) ||                          // fec0::/10 site-local (deprecated)
         in_v6(b, {0xFF}, 8);                                   // ff00::/8 multicast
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
  // Every character after the scheme, the brackets of an IPv6 host aside.
  const size_t open_bracket = authority.front() == '[' ? 0 : std::string_view::npos;
  const size_t close_bracket = open_bracket == 0 ? authority.find(']') : std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == open_bracket || i == close_bracket) continue;
    if (!is_url_character(rest[i])) return Err(not_a_url_character(rest[i]));
  }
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
