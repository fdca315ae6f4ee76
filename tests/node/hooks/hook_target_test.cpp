// Target checks: the URL's parse, the internal address table, the order of
// the refusals and the loopback rule for plain http.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "node/hooks/hook_target.h"

namespace orvel {
namespace {

using testing::TableResolver;

// The refusal of a character, as the check words it.
std::string holds(const std::string& what, const std::string& encoded) {
  // `what` comes already worded, as a quoted character, `a space` or `the byte 0x01`; `encoded` is
  // the percent form of the same byte.
  return "the target url holds " + what + ", which a url may not hold; write it as " + encoded;
}

TEST(HookUrlParse, SchemeAuthorityBracketsAndPort) {
  const std::string no_host = "the target url names no host";
  const std::string bad_port = "the target url has a bad port";
  const std::string scheme = "a target url must start with http:// or https://";
  const std::string creds = "a target url may not carry credentials";
  // `parsed` lists the https flag, the host without its brackets and the port, which is 443 or 80
  // by scheme when the url names none.
  struct Case {
    const char* url;
    HookUrl parsed;      // expected when `error` is empty
    std::string error;
  };
  // Without brackets the last colon starts the port, so `a:b:8080` gives the host `a:b`. A single
  // plus and leading zeros are accepted, as in `00080` for 80, but a colon with nothing after it
  // is a bad port, and so is anything above 65535. Square brackets may stand only around an IPv6
  // host.
  const Case cases[] = {
      {"https://hooks.example/x", {true, "hooks.example", 443}, ""},
      {"http://127.0.0.1", {false, "127.0.0.1", 80}, ""},
      {"https://[::1]:8443/x", {true, "::1", 8443}, ""},
      {"https://[::1]/x", {true, "::1", 443}, ""},
      {"https://[::1]junk:99/x", {true, "::1", 443}, ""},
      {"http://h:+8080/", {false, "h", 8080}, ""},
      {"http://h:00080/", {false, "h", 80}, ""},
      {"http://h:0/", {false, "h", 0}, ""},
      {"http://h:65535/", {false, "h", 65535}, ""},
      {"http://a:b:8080/", {false, "a:b", 8080}, ""},
      {"http://h/p@x", {false, "h", 80}, ""},
      {"http://h?x=@y", {false, "h", 80}, ""},
      {"http://h#@y", {false, "h", 80}, ""},
      {"http://H.Example./", {false, "H.Example.", 80}, ""},

      {"HTTP://h/", {}, scheme},
      {"ftp://h/", {}, scheme},
      {"h/no-scheme", {}, scheme},
      {" https://h/", {}, scheme},
      {"https://", {}, no_host},
      {"https://#frag", {}, no_host},
      {"https://?q", {}, no_host},
      {"https:///path", {}, no_host},
      {"http://user@h/", {}, creds},
      {"http://user:pw@h/", {}, creds},
      {"http://h:80@evil/", {}, creds},
      {"https://[::1", {}, "unterminated [ipv6] host"},
      {"https://[::1/x]", {}, "unterminated [ipv6] host"},
      {"https://[]:80/", {}, no_host},
      {"https://[]/", {}, no_host},
      {"http://:80/", {}, no_host},
      {"http://h:/", {}, bad_port},
      {"http://h:8o/", {}, bad_port},
      {"http://h:-80/", {}, bad_port},
      {"http://h:++80/", {}, bad_port},
      {"http://h:65536/", {}, bad_port},
      {"http://h:99999999999999999999/", {}, bad_port},
      {"https://[::1]:/", {}, bad_port},
      {"http://:/", {}, bad_port},

      // Every character after the scheme is one a URL may hold: curl is
      // handed nothing to expand or to split.
      {"https://h/a-z.A_Z~0!$&'()*+,;=:@/p%20q?x=y&z#f?#", {true, "h", 443}, ""},
      {"https://[2001:db8::1%25eth0]:8443/x?q=1#f", {true, "2001:db8::1%25eth0", 8443}, ""},
      {"http://127.0.0.1:9/g[1-5]", {}, holds("`[`", "%5B")},
      {"http://127.0.0.1:9/g1-5]", {}, holds("`]`", "%5D")},
      {"http://127.0.0.1:9/b{a,b}", {}, holds("`{`", "%7B")},
      {"http://127.0.0.1:9/x?q={a,b}", {}, holds("`{`", "%7B")},
      {"http://127.0.0.1:9/x#[1-2]", {}, holds("`[`", "%5B")},
      {"http://h[1-2].example/", {}, holds("`[`", "%5B")},
      {"http://{a,b}.example/", {}, holds("`{`", "%7B")},
      {"https://[::1]]/", {}, holds("`]`", "%5D")},
      {"https://[::1][::2]/", {}, holds("`[`", "%5B")},
      {"http://h/a b", {}, holds("a space", "%20")},
      {"http://h/a\\b", {}, holds("`\\`", "%5C")},
      {"http://h/a|b^c", {}, holds("`|`", "%7C")},
      {"http://h/\"x\"", {}, holds("`\"`", "%22")},
      {"http://h/<x>", {}, holds("`<`", "%3C")},
      {"http://h/`x`", {}, holds("```", "%60")},
      {"http://h/\x01", {}, holds("the byte 0x01", "%01")},
      {"http://h/\x7f", {}, holds("the byte 0x7F", "%7F")},
      {"http://h/caf\u00e9", {}, holds("the byte 0xC3", "%C3")},
      {"http://h\u00e9/", {}, holds("the byte 0xC3", "%C3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_hook_url(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(*parsed, c.parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(IsInternalAddress, RefusedRangesAndTheirNeighbours) {
  struct Case {
    const char* address;
    bool internal;
  };
  const Case cases[] = {
      // IPv4 rows and the addresses just outside them.
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"10.0.0.1", true}, {"10.255.255.255", true}, {"11.0.0.1", false},
      {"100.63.255.255", false}, {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.128.0.1", false},
      {"127.0.0.1", true}, {"127.255.255.254", true},
      {"169.253.255.255", false}, {"169.254.1.1", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.0.2.1", true}, {"192.0.3.1", false},
      {"192.168.1.1", true}, {"192.169.0.1", false},
      {"198.51.100.7", true}, {"198.51.101.7", false},
      {"203.0.113.9", true}, {"203.0.114.9", false},
      {"223.255.255.255", false}, {"224.0.0.1", true}, {"239.255.255.255", true},
      {"8.8.8.8", false}, {"1.1.1.1", false}, {"93.184.216.34", false},
      // Benchmarking and IETF protocol assignments.
      {"198.17.255.255", false}, {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"192.0.0.8", true}, {"192.0.0.255", true}, {"192.0.1.0", false},
      // Reserved, with the limited broadcast address at its top.
      {"240.0.0.1", true}, {"250.1.2.3", true}, {"255.255.255.254", true},
      {"255.255.255.255", true},
      // The anycast services and the deprecated 6to4 relay.
      {"192.31.195.255", false}, {"192.31.196.1", true}, {"192.31.197.0", false},
      {"192.52.193.1", true}, {"192.52.194.0", false},
      {"192.88.98.255", false}, {"192.88.99.1", true}, {"192.88.100.0", false},
      {"192.175.48.1", true}, {"192.175.49.0", false},
      // IPv6 rows.
      {"::", true}, {"::1", true},
      {"fbff::1", false}, {"fc00::1", true}, {"fdff:ffff::1", true},
      {"fe80::1", true}, {"febf::1", true}, {"fec0::1", true}, {"feff::1", true},
      {"ff02::1", true},
      {"2606:4700::1111", false}, {"2a00:1450::1", false},
      {"100::1", true}, {"100::ffff:ffff:ffff:ffff", true}, {"100:0:0:1::5", true}, {"100:0:0:2::", false},
      {"2001::1", true}, {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true}, {"2001:2::1", true},
      {"2001:1ff:ffff::1", true}, {"2001:200::1", false},
      {"2001:db8::1", true}, {"2001:db9::1", false},
      {"2620:4f:8000::1", true}, {"2620:4f:8001::1", false},
      {"3fff::1", true}, {"3fff:fff::1", true}, {"3fff:1000::1", false},
      {"5f00::1", true}, {"5f01::1", false},
      // IPv4 inside IPv6: mapped, translated, compatible, NAT64, 6to4.
      {"::ffff:10.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"::ffff:240.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true}, {"::ffff:0:10.0.0.1", true}, {"::ffff:0:192.88.99.1", true},
      {"::ffff:0:8.8.8.8", false},
      {"::10.0.0.1", true}, {"::0.0.0.2", true}, {"::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true}, {"64:ff9b::127.0.0.1", true}, {"64:ff9b::240.0.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::192.168.0.1", true}, {"64:ff9b:1::8.8.8.8", true}, {"64:ff9b:1:ffff::1", true},
      {"64:ff9b:2::8.8.8.8", false},
      {"2002:a00:1::", true}, {"2002:7f00:1::1", true}, {"2002:c0a8:101::", true}, {"2002:f000:1::", true},
      {"2002:808:808::1", false},
      // Not an embedding: the prefixes must match exactly.
      {"64:ff9c::10.0.0.1", false}, {"::1:0:10.0.0.1", false}, {"::fffe:10.0.0.1", false},
      {"0:0:0:1:ffff:0:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> a = IpAddress::parse(c.address);
    // Asserted before the dereference below: a literal that does not parse would leave an empty
    // optional.
    ASSERT_TRUE(a.has_value()) << c.address;
    EXPECT_EQ(is_internal_address(*a), c.internal) << c.address;
  }
}

TEST(IpAddressText, CompressedIpv6AndDottedQuads) {
  // text() gives one spelling for an address: lower case, no leading zeros, one run of zeros
  // shortened. 2001:DB8:0:0:1:0:0:1 has two runs of equal length and the first is the one
  // shortened. A mapped address ends in dotted form, so 0a00:0001 shows as 10.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::FFFF:0a00:0001", "::ffff:10.0.0.1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IpAddress::parse(in)->text(), out) << in;
  // Short forms are not literals for this parser, although the system resolver further down
  // accepts `127.1`. Brackets are url syntax and must be gone before an address gets here.
  EXPECT_FALSE(IpAddress::parse("127.1").has_value());
  EXPECT_FALSE(IpAddress::parse("[::1]").has_value());
}

// GoogleTest builds a new fixture object for each test, so names put in the table by one test are
// unknown to the next.
class HookTargetCheck : public ::testing::Test {
 protected:
  // The target and the secret are fixed because the expected results turn only on the url, the
  // flag and what the table answers at the moment of the call.
  Result<HookTarget, std::string> check(const std::string& url, bool allow_private) {
    return check_hook_target(HookSubscription{"*", url, "s", allow_private}, resolver_);
  }
  // With a literal host both parts carry the same text, as in `::1 resolves to ::1`.
  static std::string internal_reason(const std::string& host, const std::string& address) {
    return host + " resolves to " + address +
           ", which is loopback, private, link-local or otherwise internal; add `allow-private` to this "
           "subscription if that is deliberate";
  }
  // Unlike the refusal above, this one does not suggest `allow-private`, since the flag does not
  // lift it.
  static std::string not_loopback(const std::string& host) {
    return host + " is not loopback, so this subscription must use https: an http delivery carries the "
                  "subscription secret in clear";
  }
  TableResolver resolver_;
};

TEST_F(HookTargetCheck, BracketedLoopbackPassesOnlyWithAllowPrivate) {
  auto ok = check("https://[::1]:8443/hook", true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->https);
  EXPECT_EQ(ok->host, "::1");
  EXPECT_EQ(ok->port, 8443);
  ASSERT_EQ(ok->addresses.size(), 1u);
  EXPECT_EQ(ok->addresses[0].text(), "::1");

  auto refused = check("https://[::1]:8443/hook", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), internal_reason("::1", "::1"));
}

TEST_F(HookTargetCheck, PlainHttpOnlyToLoopback) {
  EXPECT_FALSE(check("http://127.0.0.1:9/x", false).ok());
  EXPECT_TRUE(check("http://127.0.0.1:9/x", true).ok());
  EXPECT_TRUE(check("http://[::1]:9/x", true).ok());

  auto private_http = check("http://10.0.0.5/x", true);
  ASSERT_FALSE(private_http.ok());
  EXPECT_EQ(private_http.error(), not_loopback("10.0.0.5"));
  EXPECT_TRUE(check("https://10.0.0.5/x", true).ok());

  // A mapped 127 address is not loopback for this rule.
  auto mapped = check("http://[::ffff:127.0.0.1]/x", true);
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error(), not_loopback("::ffff:127.0.0.1"));

  // Without allow-private a public http target fails the loopback rule.
  resolver_.set("public.example", {"93.184.216.34"});
  EXPECT_EQ(check("http://public.example/x", false).error(), not_loopback("public.example"));
}

TEST_F(HookTargetCheck, AnyInternalAnswerRefusesAndTheFirstIsDeliveredTo) {
  resolver_.set("mixed.example", {"93.184.216.34", "10.1.2.3", "192.168.0.1"});
  auto refused = check("https://mixed.example/x", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), internal_reason("mixed.example", "10.1.2.3"));

  auto allowed = check("https://mixed.example/x", true);
  ASSERT_TRUE(allowed.ok());
  // With the flag the list is kept whole and in order, internal answers included.
  EXPECT_EQ(allowed->addresses.size(), 3u);
  EXPECT_EQ(allowed->addresses.front().text(), "93.184.216.34");

  // The table's `fe80::0:1` comes back as `fe80::1`, because the message prints the parsed address
  // and not the resolver's spelling.
  resolver_.set("v6.example", {"2606:4700::1111", "fe80::0:1"});
  EXPECT_EQ(check("https://v6.example/x", false).error(), internal_reason("v6.example", "fe80::1"));
}

TEST_F(HookTargetCheck, ResolutionFailuresAndTheOrderOfSteps) {
  EXPECT_EQ(check("https://unknown.example/x", false).error(),
            "unknown.example does not resolve: Name or service not known");
  // A lookup that succeeds with no address needs its own refusal: a search for internal answers in
  // an empty list finds nothing to object to.
  resolver_.set("empty.example", {});
  EXPECT_EQ(check("https://empty.example/x", false).error(), "empty.example resolves to no address");
  // The URL's own faults come before any lookup.
  EXPECT_EQ(check("https://u@unknown.example/x", false).error(), "a target url may not carry credentials");
  // This name would not resolve either, so getting the port's message shows that the url was
  // judged first.
  EXPECT_EQ(check("https://unknown.example:x/", false).error(), "the target url has a bad port");
  // Two words and a port, unbracketed: the name with its colon is looked up.
  resolver_.set("a:b", {"93.184.216.34"});
  auto two = check("https://a:b:8443/", false);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->host, "a:b");
  EXPECT_EQ(two->port, 8443);
}

TEST_F(HookTargetCheck, EachCheckJudgesTheCurrentAnswer) {
  resolver_.set("moving.example", {"93.184.216.34"});
  EXPECT_TRUE(check("https://moving.example/x", false).ok());
  resolver_.set("moving.example", {"127.0.0.1"});
  EXPECT_EQ(check("https://moving.example/x", false).error(), internal_reason("moving.example", "127.0.0.1"));
}

TEST(SystemResolver, LiteralsAndLocalhostResolveWithoutDns) {
  HookResolver& resolver = *system_hook_resolver();
  auto v4 = resolver.resolve("127.0.0.1", 80);
  ASSERT_TRUE(v4.ok()) << v4.error();
  EXPECT_EQ(v4->front().text(), "127.0.0.1");
  // The system lookup expands `127.1` to 127.0.0.1. The host's text alone therefore cannot tell
  // whether a target is internal; the resolved address has to be judged.
  auto short_form = resolver.resolve("127.1", 80);
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(short_form->front().text(), "127.0.0.1");
  // A name with spaces under `.invalid`, a top-level domain reserved so that it does not exist, is
  // expected to fail on whatever network the test runs.
  auto bad = resolver.resolve("no such host.invalid", 80);
  EXPECT_FALSE(bad.ok());
  // Through the check, with the real resolver: loopback, refused without allow-private.
  auto refused = check_hook_target(HookSubscription{"*", "https://127.1/", "s", false}, resolver);
  ASSERT_FALSE(refused.ok());
  // Compares the 26 characters up to `127.0.0.` and leaves out the last number and the advice that
  // follows.
  EXPECT_EQ(refused.error().substr(0, 26), "127.1 resolves to 127.0.0.");
}

}  // namespace
}  // namespace orvel
