/*
 * Checks how a request is turned into a user: a session cookie is tried first, then Basic
 * credentials, and what matches nothing becomes "anon". The operators' tokens, a fake accounts
 * store and a session store are the three sources that authenticate draws on. The other tests
 * cover the requests that hooks make to the node itself, the place a sign-in returns to, the
 * script's cache tag and the size of robots.txt.
 */
#include "node/frontdoor/authentication.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "node/frontdoor/client_script.h"
#include "node/frontdoor/router.h"
#include "node/frontdoor/signin_endpoints.h"

namespace orvel {
namespace {

using Credential = Authenticated::Credential;

// An accounts store with one account ("carol", token "c-tok") and one invite
// ("inv1", secret "i-sec").
class FakeAccounts final : public AccountService {
 public:
  // The kind is what separates the two matches: an invite's secret is accepted, but as an Invite
  // credential and not as a user. Anything else gets the default result, which the cases below
  // expect to end as "anon".
  http::AccountTokenCheck authenticate_account_token(std::string_view user, std::string_view secret) const override {
    if (user == "carol" && secret == "c-tok") return {http::AccountTokenCheck::Kind::Account, "carol"};
    if (user == "inv1" && secret == "i-sec") return {http::AccountTokenCheck::Kind::Invite, "inv1"};
    return {};
  }
  bool is_issued_account(std::string_view name) const override { return name == "carol"; }
  // An account with no passkeys gives 0, while an unknown name gives no value; callers can tell
  // the two apart.
  std::optional<size_t> account_passkey_count(std::string_view name) const override {
    return name == "carol" ? std::optional<size_t>(0) : std::nullopt;
  }
  uint64_t generation() const override { return 0; }
  std::vector<AccountGrant> account_grants() const override { return {}; }
  AccountChannels account_channels() const override { return {{"carol", {}}}; }
  std::optional<AccountSigner> account_signer(std::string_view name) const override {
    return name == "carol" ? std::optional<AccountSigner>(AccountSigner{}) : std::nullopt;
  }
  std::optional<PasskeyHolder> find_passkey_account(std::string_view) const override { return std::nullopt; }
  JsonAnswer create_access_request(const nlohmann::json&) override { return {}; }
  std::optional<std::string> passkey_public_key(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::shared_ptr<AccountStore> store() const override { return nullptr; }
};

// Encodes user and secret joined by a colon, such as alice:s3cret, as HTTP Basic asks. The result
// is a list of one header, so [0] picks that header out to stand beside a cookie.
http::Headers basic(const std::string& user, const std::string& secret) {
  return {{"Authorization", "Basic " + base64_encode(user + ":" + secret)}};
}

TEST(Authentication, EachCredentialKindInItsOrder) {
  // carol is both an operator and an account, with different tokens, so the cases can show that
  // either token signs her in.
  const http::OperatorTokens operators = {{"alice", "s3cret"}, {"carol", "operator-token"}};
  FakeAccounts accounts;
  http::SessionStore sessions;
  const std::string carol_session = sessions.create_session("carol");
  const std::string alice_session = sessions.create_session("alice");
  // "dave" is neither an operator nor an account (any more): the session is
  // not honoured, and is removed.
  const std::string dave_session = sessions.create_session("dave");

  struct Case {
    const char* what;
    http::Headers headers;
    bool with_operators;
    std::string user;
    Credential credential;
  };
  // Tokens must match whole: one character short or one too many is refused. Where a cookie and
  // Basic come together, a live session wins, and a session that names nobody or does not exist
  // lets Basic decide. The cookie is found among others and under a lower-case header name.
  const Case cases[] = {
      {"operator", basic("alice", "s3cret"), true, "alice", Credential::User},
      {"operator, wrong token", basic("alice", "s3cre"), true, "anon", Credential::None},
      {"operator, longer token", basic("alice", "s3cret2"), true, "anon", Credential::None},
      {"user names are exact", basic("Alice", "s3cret"), true, "anon", Credential::None},
      {"account token", basic("carol", "c-tok"), true, "carol", Credential::User},
      {"operator line of the same name", basic("carol", "operator-token"), true, "carol", Credential::User},
      {"invite", basic("inv1", "i-sec"), true, "inv1", Credential::Invite},
      {"session", {{"Cookie", "theme=dark; orvel_session=" + carol_session}}, true, "carol", Credential::User},
      {"operator's session", {{"Cookie", "orvel_session=" + alice_session}}, true, "alice", Credential::User},
      {"session before Basic", {{"cookie", "orvel_session=" + carol_session}, basic("alice", "s3cret")[0]}, true,
       "carol", Credential::User},
      {"session of nobody", {{"Cookie", "orvel_session=" + dave_session}}, true, "anon", Credential::None},
      {"session of nobody falls to Basic", {{"Cookie", "orvel_session=" + dave_session}, basic("alice", "s3cret")[0]},
       true, "alice", Credential::User},
      {"dead session falls to Basic", {{"Cookie", "orvel_session=1e-00"}, basic("alice", "s3cret")[0]}, true, "alice",
       Credential::User},
      {"no auth file: anon whatever it carries", basic("alice", "s3cret"), false, "anon", Credential::None},
      {"no auth file, session", {{"Cookie", "orvel_session=" + carol_session}}, false, "anon", Credential::None},
      {"nothing", {}, true, "anon", Credential::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null operators pointer stands for a node without an auth file. Everyone is then "anon",
    // even with a live session or a correct token.
    Authenticated who = authenticate(c.headers, c.with_operators ? &operators : nullptr, &accounts, sessions);
    EXPECT_EQ(who.user, c.user);
    EXPECT_EQ(who.credential, c.credential);
  }
  EXPECT_EQ(sessions.find_session(dave_session), std::nullopt);
  // carol's session must outlast all the cases, including the one without an auth file: being
  // ignored there does not remove it.
  EXPECT_EQ(sessions.find_session(carol_session), std::optional<std::string>("carol"));
}

// Both the path and the token must fit. A query after the path does not matter and the header's
// name is matched without regard to case, but a longer, empty or absent token is refused, as is a
// good token on another path.
TEST(Authentication, OnlyTheHookPathsWithTheTokenAreInternal) {
  const std::string token = "1e-" + std::string(64, 'a');
  const http::Headers good = {{"x-orvel-internal", token}};
  EXPECT_TRUE(is_internal_request("/api/git-update", good, token));
  EXPECT_TRUE(is_internal_request("/api/git-abort?x", good, token));
  EXPECT_FALSE(is_internal_request("/api/view", good, token));
  EXPECT_FALSE(is_internal_request("/api/git-update", {{"X-Orvel-Internal", token + "0"}}, token));
  EXPECT_FALSE(is_internal_request("/api/git-update", {{"X-Orvel-Internal", ""}}, token));
  EXPECT_FALSE(is_internal_request("/api/git-update", {}, token));
  // Only the first header of the name counts.
  EXPECT_FALSE(is_internal_request("/api/git-update", {{"X-Orvel-Internal", "x"}, {"X-Orvel-Internal", token}}, token));
}

// The value runs up to the next & and is used without decoding. It must begin with a single slash;
// a browser would read //evil.example as another host, so that falls back to /, as an empty value
// does.
TEST(Authentication, SigninNextComesFromTheFirstNextParameterAsItStands) {
  const std::pair<const char*, const char*> cases[] = {
      {"/signin", "/"},
      {"/signin?next=/r/acme/site&x=1", "/r/acme/site"},
      {"/signin?next=%2Fr", "/"},  // not decoded, so it does not begin with '/'
      {"/signin?next=//evil.example", "/"},
      {"/signin?next=/", "/"},
      {"/signin?a=1&next=/r", "/"},  // only "?next=" is looked for
      {"/signin?next=", "/"},
  };
  for (const auto& [url, next] : cases) EXPECT_EQ(signin_next_of_url(url), next) << url;
}

TEST(ClientScript, TheTagIsTheDigestTextPrefix) {
  const std::string tag = script_etag();
  // The length is 6 characters of prefix, W/"1e- with its quote, then 15 of the digest and the
  // closing quote: 22 in all.
  ASSERT_EQ(tag.size(), 22u);
  EXPECT_EQ(tag.substr(0, 6), "W/\"1e-");
  EXPECT_EQ(tag.back(), '"');
  // The tag depends on the script's text alone, so a changed script gets a new tag and browsers
  // fetch it again.
  EXPECT_EQ(tag, script_etag_of(client_script()));
  EXPECT_NE(script_etag_of("other"), tag);
}

// Checks the length only: an edit that adds or drops a byte fails here, while one that keeps the
// length passes.
TEST(Robots, SeventySixBytesOfFiveLines) { EXPECT_EQ(kRobotsTxt.size(), 76u); }

}  // namespace
}  // namespace orvel
