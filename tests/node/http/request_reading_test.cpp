// The grammars of the request-reading helpers: which input each accepts,
// which it refuses, and which piece wins when a name repeats.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/base64.h"
#include "node/http/form_field.h"
#include "node/http/percent_decoding.h"
#include "node/http/query_string.h"
#include "node/http/request_headers.h"
#include "node/http/request_paths.h"
#include "node/http/site_links.h"

namespace orvel::http {
namespace {

using Opt = std::optional<std::string>;
constexpr std::nullopt_t kNone = std::nullopt;

TEST(HeaderValue, FirstHeaderOfTheNameInAnyCaseWins) {
  Headers h{{"Content-Type", "text/plain"}, {"X-Dup", "first"}, {"x-dup", "second"}};
  EXPECT_EQ(header_value(h, "content-type"), Opt("text/plain"));
  EXPECT_EQ(header_value(h, "X-DUP"), Opt("first"));
  EXPECT_EQ(header_value(h, "missing"), kNone);
  EXPECT_EQ(header_value(h, "Content-Typ"), kNone);
}

TEST(AcceptsHtml, SubstringIsCaseSensitive) {
  EXPECT_TRUE(accepts_html("text/html,application/xhtml+xml;q=0.9"));
  EXPECT_TRUE(accepts_html("application/json, text/html"));
  EXPECT_FALSE(accepts_html("TEXT/HTML"));
  EXPECT_FALSE(accepts_html("application/json"));
  EXPECT_FALSE(accepts_html(""));
}

TEST(ThemeFromCookie, FirstCountingPieceOfTheFirstCookieHeader) {
  struct Case {
    Headers headers;
    Opt want;
  };
  const Case cases[] = {
      {{}, kNone},
      {{{"Cookie", "theme=dark"}}, "dark"},
      {{{"cookie", "a=b; theme = light "}}, "light"},  // name and value trimmed
      {{{"Cookie", "theme=Dark; theme=light"}}, "light"},  // another value is passed over
      {{{"Cookie", "theme=blue"}}, kNone},
      {{{"Cookie", "themes=dark"}}, kNone},
      {{{"Cookie", "theme; theme=dark"}}, "dark"},  // a piece without '=' is passed over
      {{{"Cookie", "theme=dark=1"}}, kNone},
      {{{"Cookie", "a=b"}, {"Cookie", "theme=dark"}}, kNone},  // only the first Cookie header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(theme_from_cookie(c.headers), c.want) << (c.headers.empty() ? "" : c.headers[0].value);
  }
}

TEST(BasicCredentials, Grammar) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"Basic " + base64_encode("ann:s3cret"), P{"ann", "s3cret"}},
      {"Basic " + base64_encode("ann:"), P{"ann", ""}},              // a bare ':' gives an empty secret
      {"Basic " + base64_encode("ann:a:b"), P{"ann", "a:b"}},        // split at the first ':'
      {"Basic " + base64_encode(":x"), P{"", "x"}},
      {"Basic   " + base64_encode("ann:s") + "  ", P{"ann", "s"}},  // the payload is trimmed
      {"Basic YW5uOnM", P{"ann", "s"}},                              // padding is optional
      {"basic " + base64_encode("ann:s3cret"), std::nullopt},        // the scheme's case is exact
      {"Basic  ", std::nullopt},
      {"Basic", std::nullopt},
      {"Bearer " + base64_encode("ann:s"), std::nullopt},
      {"Basic " + base64_encode("ann"), std::nullopt},               // no ':'
      {"Basic YW5u-nM", std::nullopt},                               // URL-safe alphabet is not Basic
      {"Basic YW5u OnM=", std::nullopt},                             // white space inside
      {"Basic " + base64_encode("\xff:x"), std::nullopt},            // not UTF-8
  };
  for (const Case& c : cases) {
    std::optional<Credentials> got = basic_credentials({{"Authorization", c.value}});
    if (!c.want) {
      EXPECT_FALSE(got) << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->user, c.want->first) << c.value;
    EXPECT_EQ(got->secret, c.want->second) << c.value;
  }
}

TEST(BasicCredentials, OnlyTheFirstAuthorizationHeaderCounts) {
  Headers h{{"Authorization", "Bearer x"}, {"authorization", "Basic " + base64_encode("ann:s")}};
  EXPECT_FALSE(basic_credentials(h));
  EXPECT_FALSE(basic_credentials({}));
}

struct QueryCase {
  std::string target;
  std::string name;
  Opt want;
};

TEST(RawQueryValue, KeepsTheValueAsSentAndStopsAtTheFragment) {
  const QueryCase cases[] = {
      {"/api/search?repo=owner/name%20x&q=1", "repo", "owner/name%20x"},
      {"/s?x=1#repo=a", "repo", kNone},
      {"/s?repo=a#b", "repo", "a"},
      {"/s?repo&repo=b", "repo", "b"},  // a piece without '=' never matches
      {"/s?repo", "repo", kNone},
      {"/s", "repo", kNone},
      {"/s?Repo=a", "repo", kNone},
      {"/s?repo=", "repo", ""},
      {"/s?repo=x=y", "repo", "x=y"},
      {"/s?a=1&repo=first&repo=second", "repo", "first"},
      {"/s?re%70o=a", "repo", kNone},  // names compare undecoded
  };
  for (const QueryCase& c : cases) EXPECT_EQ(raw_query_value(c.target, c.name), c.want) << c.target;
}

TEST(QueryParam, DecodesStrictlyAndTrims) {
  const QueryCase cases[] = {
      {"/s?q=hello%20world", "q", "hello world"},
      {"/s?q=+hello+world+", "q", "hello world"},  // '+' is a space; the frame is trimmed away
      {"/s?q=caf%C3%A9", "q", "caf\xc3\xa9"},
      {"/s?q=a%2Fb", "q", kNone},  // decodes to a '/'
      {"/s?q=a/b", "q", kNone},
      {"/s?q=%zz", "q", kNone},    // '%' without two hex digits
      {"/s?q=ab%4", "q", kNone},
      {"/s?q=%FF", "q", kNone},    // not UTF-8
      {"/s?q=a%0Ab", "q", kNone},  // control character
      {"/s?q=a%C2%85", "q", kNone},
      {"/s?q=+++", "q", kNone},    // empty after trimming
      {"/s?q=", "q", kNone},
      {"/s?q", "q", kNone},
      {"/s?q&q=one&q=two", "q", "one"},  // the first piece that has '=' wins
      {"/s?q=&q=two", "q", kNone},       // ... even when its value is empty
      {"/s?q=%2B", "q", "+"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(query_param(c.target, c.name), c.want) << c.target;
}

TEST(LocalReturnPath, OnlyLocalPathsComeBack) {
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"/theme?set=dark&to=%2Fr%2Fowner%2Fname", "/r/owner/name"},
      {"/theme?to=/status", "/status"},
      {"/theme?to=/", "/"},
      {"/theme?to=/a+b", "/a+b"},      // '+' stays '+'
      {"/theme?to=/x#frag", "/x#frag"},  // the query is not cut at '#'
      {"/theme?to=//evil.example", "/"},
      {"/theme?to=%2F%2Fevil.example", "/"},
      {"/theme?to=/a\\b", "/"},
      {"/theme?to=/a%5Cb", "/"},  // an encoded backslash too
      {"/theme?to=/a%0Ab", "/"},
      {"/theme?to=/a%C2%9F", "/"},
      {"/theme?to=/%FF", "/"},
      {"/theme?to=/a%zz", "/"},
      {"/theme?to=r/x", "/"},
      {"/theme?to=https://evil.example/", "/"},
      {"/theme?to=&to=/status", "/"},  // an empty first "to=" wins
      {"/theme?to&to=/status", "/status"},
      {"/theme?xto=/a&to=/b", "/b"},
      {"/theme", "/"},
      {"/theme?", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(local_return_path(c.target), c.want) << c.target;
}

TEST(DecodePathSegment, StrictPercentDecoding) {
  const std::pair<std::string, Opt> cases[] = {
      {"caf%C3%A9", "caf\xc3\xa9"},
      {"caf%c3%a9", "caf\xc3\xa9"},
      {"a+b", "a+b"},
      {"%C2%A0", "\xc2\xa0"},  // white space is no control character
      {"", ""},
      {"a%2fb", kNone},
      {"a%", kNone},
      {"a%4", kNone},
      {"%7F", kNone},
      {"%C2%80", kNone},
      {"%C3", kNone},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_path_segment(in), want) << in;
}

TEST(SplitGitPath, RepositoryPartOfSmartHttpPaths) {
  const std::pair<std::string, Opt> cases[] = {
      {"/owner/name.git/info/refs?service=git-upload-pack", "owner/name.git"},
      {"/owner/name.git/git-receive-pack", "owner/name.git"},
      {"/owner/name.git", "owner/name.git"},
      {"/owner/name.git?x=1", "owner/name.git"},
      {"/a.git/b.git/c", "a.git"},  // the first ".git/"
      {"x/name.git", "/name.git"},  // the first character is dropped whatever it is
      {"/r/owner/name", kNone},
      {"/name.gitx", kNone},
      {"/x?y=.git/", kNone},  // the query is cut first
      {"", kNone},
      {"\xc3\xa9.git/x", kNone},  // a first character of two bytes
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(split_git_path(path), want) << path;
}

// git's own requests of a repository, whatever the path begins with; what a
// page or an endpoint could be is not.
TEST(IsGitServicePath, GitsOwnRequestsOfARepositoryOnly) {
  const std::string pack(40, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"/p/a.git/info/refs?service=git-upload-pack", true},
      {"/api/a.git/git-upload-pack", true},
      {"/api/git-update.git/git-receive-pack", true},
      {"/o/a.git//info/refs", true},  // the gateway passes over the extra '/'
      {"/o/a.git/HEAD", true},
      {"/o/a.git/objects/info/packs", true},
      {"/o/a.git/objects/pack/pack-" + pack + ".idx", true},
      {"/o/a.git/objects/ab/" + std::string(38, '0'), true},
      {"/a/b/c.git/info/refs", true},
      {"/o/a.git", false},  // the clone address, which a browser opens
      {"/o/a.git/", false},
      {"/o/a.git/info", false},
      {"/o/a.git/info/refs/x", false},
      {"/o/a.git/objects/AB/" + std::string(38, '0'), false},  // git writes lower-case hex
      {"/o/a.git/objects/pack/pack-" + pack + ".zip", false},
      {"/p/ops/agent", false},
      {"/api/view", false},
      {"/o/a.gitx/info/refs", false},
      {"/o/a.git#/info/refs", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_git_service_path(path), want) << path;
}

TEST(IsPagePath, NoticePagesForBrowserPathsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/r", true},
      {"/r/", true},
      {"/r/owner/name/tree/main?rev=x", true},
      {"/r/x#y", true},
      {"/theme", true},
      {"/theme?to=/", true},
      {"/status", true},
      {"/reviews", true},
      {"/index.html", true},
      {"/people", false},
      {"/account", false},
      {"/api/view", false},
      {"/rx", false},
      {"/status/", false},
      {"", false},
      {"?x", false},
      {"/r/owner/name.git/info/refs", false},  // a smart-HTTP path is not a page
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_page_path(path), want) << path;
}

TEST(FormField, Grammar) {
  const QueryCase cases[] = {
      {"user=&user=ann", "user", "ann"},  // an empty field is passed over for a later one
      {"note=hi+there%21", "note", "hi there!"},
      {"note=a%0Db&note=c", "note", "c"},  // a carriage return is refused
      {"note=a%0Ab", "note", "a\nb"},      // a line feed alone is kept
      {"note=%0A", "note", kNone},         // ... but a value of white space only is not
      {"note=+++", "note", kNone},
      {"note=%C2%A0", "note", kNone},  // no-break space is white space
      {"note=%09tab", "note", kNone},
      {"note=%FF", "note", kNone},
      {"note=%2B", "note", "+"},       // '+' becomes a space before '%' is decoded
      {"note=100%", "note", "100%"},   // a '%' without two hex digits stays
      {"note=%zz1", "note", "%zz1"},
      {"note=+a+", "note", " a "},     // returned untrimmed
      {"a=1&note=x=y", "note", "x=y"},
      {"note", "note", kNone},
      {"note&note=x", "note", "x"},
      {"Note=x", "note", kNone},
      {"n%6Fte=x", "note", kNone},  // names compare undecoded
      {"", "note", kNone},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(form_field(c.target, c.name), c.want) << c.target;
}

TEST(CheckSameOrigin, ComparesOriginWithSchemeAndHost) {
  EXPECT_FALSE(check_same_origin({{"Host", "node.example"}}, "https"));
  EXPECT_FALSE(check_same_origin({{"origin", "https://node.example"}, {"host", "node.example"}}, "https"));
  EXPECT_FALSE(check_same_origin({{"Origin", "http://127.0.0.1:8417"}, {"Host", "127.0.0.1:8417"}}, "http"));
  // A Host written otherwise than the browser writes its origin: the same origin.
  EXPECT_FALSE(check_same_origin({{"Origin", "https://git.example"}, {"Host", "git.example:443"}}, "https"));
  EXPECT_FALSE(check_same_origin({{"Origin", "https://git.example"}, {"Host", "GIT.Example"}}, "https"));
  EXPECT_FALSE(check_same_origin({{"Origin", "http://git.example"}, {"Host", "git.example:80"}}, "http"));

  struct Case {
    Headers headers;
    std::string scheme;
    std::string expected;
    std::string actual;
  };
  const Case cases[] = {
      {{{"Origin", "http://node.example"}, {"Host", "node.example"}}, "https", "https://node.example",
       "http://node.example"},  // only the scheme differs
      {{{"Origin", "https://NODE.example"}, {"Host", "node.example"}}, "https", "https://node.example",
       "https://NODE.example"},
      {{{"Origin", "null"}, {"Host", "node.example"}}, "https", "https://node.example", "null"},
      {{{"Origin", "https://git.example"}, {"Host", "git.example:80"}}, "https", "https://git.example:80",
       "https://git.example"},  // 80 is no default of https
      {{{"Origin", "https://node.example"}}, "https", "this node's own address", "https://node.example"},
      {{{"Origin", "https://a"}, {"Origin", "https://node.example"}, {"Host", "node.example"}}, "https",
       "https://node.example", "https://a"},  // the first Origin counts
  };
  for (const Case& c : cases) {
    std::optional<OriginMismatch> got = check_same_origin(c.headers, c.scheme);
    ASSERT_TRUE(got) << c.headers[0].value;
    EXPECT_EQ(got->expected, c.expected);
    EXPECT_EQ(got->actual, c.actual);
  }
}

class DocsUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-docs-url-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& text) {
    std::filesystem::create_directories(root_ + "/.orvel");
    std::ofstream(root_ + "/.orvel/docs-url", std::ios::binary | std::ios::trunc) << text;
  }
  std::string root_;
};

TEST_F(DocsUrl, FirstLineTrimmedWhenItIsAnHttpLink) {
  EXPECT_EQ(read_docs_url(root_), kNone);  // no file
  const std::pair<std::string, Opt> cases[] = {
      {"https://docs.example/start\nignored", "https://docs.example/start"},
      {"  http://docs.example  \r\n", "http://docs.example"},
      {"https://docs.example", "https://docs.example"},
      {"ftp://docs.example\n", kNone},
      {"docs.example\n", kNone},
      {"\nhttps://docs.example\n", kNone},  // empty first line
      {"", kNone},
      {"https://docs.example/a\tb\n", kNone},  // control character
      {"https://docs.example/\n\xff", kNone},  // not UTF-8
  };
  for (const auto& [text, want] : cases) {
    write(text);
    EXPECT_EQ(read_docs_url(root_), want) << text;
  }
}

TEST(BaseUrl, SchemeAndHost) { EXPECT_EQ(base_url("https", "node.example:8417"), "https://node.example:8417"); }

TEST(PlainHost, OnlyNamesAndAddressesWithAnOptionalPort) {
  const std::pair<std::string, bool> cases[] = {
      {"node.example", true},
      {"node.example:8417", true},
      {"localhost", true},
      {"127.0.0.1:80", true},
      {"node.example.", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[2001:db8::7]:443", true},
      {"", false},
      {":80", false},
      {"node.example:", false},
      {"node.example:123456", false},
      {"node.example:8a", false},
      {"node..example", false},
      {"-node.example", false},
      {"node-.example", false},
      {"user@node.example", false},
      {"node.example/x", false},
      {"node.example\"><script>", false},
      {"node example", false},
      {"n\u00f6de.example", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"[::1]:", false},
  };
  for (const auto& [host, plain] : cases) EXPECT_EQ(is_plain_host(host), plain) << host;
  std::string label(63, 'a');
  EXPECT_TRUE(is_plain_host(label + ".example"));
  label.push_back('a');
  EXPECT_FALSE(is_plain_host(label + ".example"));  // a label is at most 63 bytes
  EXPECT_EQ(plain_base_url("https", std::string_view("a.example:1")), "https://a.example:1");
  EXPECT_EQ(plain_base_url("https", std::string_view("a.example/evil")), std::nullopt);
  EXPECT_EQ(plain_base_url("https", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvel::http
