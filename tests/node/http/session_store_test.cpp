// Sessions and challenges with a clock the tests move, the session cookie, the
// proof-of-work stamp, the passkey client data, the credential check and the
// sign-in redirect.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/base64.h"
#include "node/http/client_data_challenge.h"
#include "node/http/credentials.h"
#include "node/http/proof_of_work.h"
#include "node/http/session_store.h"
#include "node/http/signin_redirect.h"
#include "node/http/manual_clock.h"

namespace orvel::http {
namespace {

using std::chrono::seconds;
using testing::manual_clock;

// The expected length is 3 characters of "1e-" plus 64 lower-case hex digits, two for each byte of
// a 32-byte digest. The search starts at index 3 because the prefix contains a dash.
bool is_digest_text(const std::string& token) {
  if (token.size() != 67 || token.substr(0, 3) != "1e-") return false;
  return token.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

TEST(Sessions, TokenIsFreshBlake3DigestText) {
  SessionStore store(manual_clock());
  std::string a = store.create_session("ann");
  // Same user and an unmoved clock, so the two tokens can differ only if something besides name
  // and time goes into them.
  std::string b = store.create_session("ann");
  EXPECT_TRUE(is_digest_text(a)) << a;
  EXPECT_TRUE(is_digest_text(b)) << b;
  EXPECT_NE(a, b);
}

TEST(Sessions, FoundUntilOneSecondBeforeTwelveHoursAndGoneAtTwelveHours) {
  auto clock = manual_clock();
  SessionStore store(clock);
  std::string token = store.create_session("ann");
  // Twelve hours are 43200 seconds. At 43199 the session is still found, and one second later, at
  // exactly 43200, it has ended: the expiry moment itself counts as expired.
  clock->advance(seconds(43199));
  EXPECT_EQ(store.find_session(token), std::optional<std::string>("ann"));
  clock->advance(seconds(1));
  EXPECT_EQ(store.find_session(token), std::nullopt);
  // No call removed the session explicitly, yet once it has expired and been looked up it is no
  // longer counted.
  EXPECT_EQ(store.session_count(), 0u);
}

TEST(Sessions, OnlyTheExactTokenFindsItsUser) {
  SessionStore store(manual_clock());
  std::string ann = store.create_session("ann");
  std::string bob = store.create_session("bob");
  EXPECT_EQ(store.find_session(ann), std::optional<std::string>("ann"));
  EXPECT_EQ(store.find_session(bob), std::optional<std::string>("bob"));
  std::string other = ann;
  // Changes the last hex digit to a different one, so the wrong token keeps a valid length and
  // alphabet and differs in its value alone. The other wrong tokens are one character short, one
  // too long, and empty.
  other.back() = other.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {other, ann.substr(0, 66), ann + "0", std::string()}) {
    EXPECT_EQ(store.find_session(wrong), std::nullopt) << wrong;
  }
}

TEST(Sessions, SignOutRemovesThatSessionOnly) {
  SessionStore store(manual_clock());
  std::string ann = store.create_session("ann");
  std::string bob = store.create_session("bob");
  EXPECT_EQ(store.remove_session(ann), 1u);
  EXPECT_EQ(store.find_session(ann), std::nullopt);
  EXPECT_EQ(store.find_session(bob), std::optional<std::string>("bob"));
  // The return value is the number of sessions removed, so signing out a second time reports 0
  // instead of failing.
  EXPECT_EQ(store.remove_session(ann), 0u);
}

// The four sessions cover a sign-in without a credential id, two passkeys of one user, and the
// same credential id under another user. Ending passkey sessions therefore has to match user and
// credential together; matching "cred-1" alone would sign bob out too.
TEST(Sessions, AnEndedCredentialEndsItsSessions) {
  SessionStore store(manual_clock());
  const std::string ann_token = store.create_session("ann");
  const std::string ann_passkey = store.create_session("ann", "cred-1");
  const std::string ann_other_passkey = store.create_session("ann", "cred-2");
  const std::string bob_passkey = store.create_session("bob", "cred-1");
  // Removing ann's passkey cred-1 ends the session it opened, no other.
  EXPECT_EQ(store.end_passkey_sessions("ann", "cred-1"), 1u);
  EXPECT_EQ(store.find_session(ann_passkey), std::nullopt);
  EXPECT_EQ(store.find_session(ann_token), std::optional<std::string>("ann"));
  EXPECT_EQ(store.find_session(ann_other_passkey), std::optional<std::string>("ann"));
  EXPECT_EQ(store.find_session(bob_passkey), std::optional<std::string>("bob"));
  // Revocation or a new token ends every session of the user.
  EXPECT_EQ(store.end_sessions_of("ann"), 2u);
  EXPECT_EQ(store.find_session(ann_token), std::nullopt);
  EXPECT_EQ(store.find_session(ann_other_passkey), std::nullopt);
  EXPECT_EQ(store.find_session(bob_passkey), std::optional<std::string>("bob"));
  EXPECT_EQ(store.end_sessions_of("ann"), 0u);
}

TEST(Sessions, AtMost4096AndTheOldestGoesFirst) {
  SessionStore store(manual_clock());
  std::vector<std::string> tokens;
  // Creates 4097 sessions while the clock stands still. All of them expire at the same moment, so
  // the one to drop has to be chosen by order of creation, which makes it tokens[0].
  for (size_t i = 0; i < kMaxSessions + 1; ++i) tokens.push_back(store.create_session("u" + std::to_string(i)));
  EXPECT_EQ(store.session_count(), kMaxSessions);
  EXPECT_EQ(store.find_session(tokens[0]), std::nullopt);
  // Checks the first survivor, one from the middle and the last two, so an eviction that took more
  // than one session from either end would show up.
  for (size_t i : {size_t{1}, size_t{2048}, kMaxSessions - 1, kMaxSessions}) {
    EXPECT_EQ(store.find_session(tokens[i]), std::optional<std::string>("u" + std::to_string(i))) << i;
  }
}

// Setting the clock back makes creation order and expiry order disagree: the session created first
// expires last. A store that looked only at its oldest entry would find it alive and evict it
// while a dead one stayed.
TEST(Sessions, ExpiredSessionsAreRemovedBeforeLiveOnesAreEvicted) {
  auto clock = manual_clock(1000000);
  SessionStore store(clock);
  std::string older_live = store.create_session("keep");  // expires at 1043200
  clock->set_wall_secs(990000);                             // the wall clock was set back
  std::string newer_dead = store.create_session("gone");    // expires at 1033200
  clock->set_wall_secs(1033200);
  // With "keep" these 4095 sessions make exactly 4096, so everything live fits once "gone" is
  // dropped. If the dead session still took a place there would be 4097, and "keep", being the
  // oldest, would be pushed out.
  for (size_t i = 0; i < kMaxSessions - 1; ++i) store.create_session("new");
  EXPECT_EQ(store.find_session(newer_dead), std::nullopt);
  EXPECT_EQ(store.find_session(older_live), std::optional<std::string>("keep"));
}

constexpr Ceremony kSignin = Ceremony::PasskeySignin;

TEST(Challenges, ConsumedOnceAndRefusedAtTwoMinutes) {
  auto clock = manual_clock();
  SessionStore store(clock);
  ContentHash c = store.issue_challenge(kSignin);
  EXPECT_EQ(c.codec, kCodecBlake3);
  EXPECT_EQ(c.digest.size(), 32u);
  EXPECT_TRUE(store.consume_challenge(kSignin, c));
  // Consuming removes the challenge, so the same value is refused the second time even though no
  // time has passed.
  EXPECT_FALSE(store.consume_challenge(kSignin, c));

  // Two challenges are needed because a successful check spends the one it tests. One is consumed
  // at 119 seconds, and the other is refused at exactly 120.
  ContentHash late = store.issue_challenge(kSignin);
  ContentHash in_time = store.issue_challenge(kSignin);
  clock->advance(seconds(119));
  EXPECT_TRUE(store.consume_challenge(kSignin, in_time));
  clock->advance(seconds(1));
  EXPECT_FALSE(store.consume_challenge(kSignin, late));
}

TEST(Challenges, CodecAndDigestMustBothMatch) {
  SessionStore store(manual_clock());
  ContentHash c = store.issue_challenge(kSignin);
  // Carries the right digest under another codec, so comparing digests alone would wrongly accept
  // it.
  ContentHash other_codec{kCodecGitSha256, c.digest};
  EXPECT_FALSE(store.consume_challenge(kSignin, other_codec));
  EXPECT_FALSE(store.consume_challenge(kSignin, ContentHash{}));
  // The two refused attempts must leave the issued challenge in place, otherwise this last call
  // would fail.
  EXPECT_TRUE(store.consume_challenge(kSignin, c));
}

TEST(Challenges, AtMost1024AndTheOldestGoesFirst) {
  SessionStore store(manual_clock());
  std::vector<ContentHash> issued;
  // One more than the limit of 1024 is issued at a single clock reading, so issued[0] goes and
  // issued[1] through issued[1024] stay.
  for (size_t i = 0; i < kMaxChallenges + 1; ++i) issued.push_back(store.issue_challenge(kSignin));
  EXPECT_EQ(store.challenge_count(), kMaxChallenges);
  EXPECT_FALSE(store.consume_challenge(kSignin, issued[0]));
  EXPECT_TRUE(store.consume_challenge(kSignin, issued[1]));
  EXPECT_TRUE(store.consume_challenge(kSignin, issued[kMaxChallenges]));
}

// A challenge is spent only by the ceremony that asked for it, and one
// ceremony's traffic never pushes the other's challenges out.
TEST(Challenges, EachCeremonyHasItsOwnPool) {
  SessionStore store(manual_clock());
  ContentHash signin = store.issue_challenge(Ceremony::PasskeySignin);
  ContentHash access = store.issue_challenge(Ceremony::AccessRequest);
  // Presenting a challenge to the wrong ceremony is refused without spending it; the sign-in
  // challenge is still accepted further down.
  EXPECT_FALSE(store.consume_challenge(Ceremony::AccessRequest, signin));
  EXPECT_FALSE(store.consume_challenge(Ceremony::PasskeySignin, access));

  // With the earlier access challenge this makes 1026 in one pool, two over its limit. The sign-in
  // pool holds a single entry and must not feel it.
  for (size_t i = 0; i < kMaxChallenges + 1; ++i) (void)store.issue_challenge(Ceremony::AccessRequest);
  EXPECT_TRUE(store.consume_challenge(Ceremony::PasskeySignin, signin));
  EXPECT_FALSE(store.consume_challenge(Ceremony::AccessRequest, access));  // the oldest of a full list went
}

TEST(SessionCookieValue, Grammar) {
  using Opt = std::optional<std::string>;
  // The first element is the Cookie header, nullopt meaning there was none. In the result, nullopt
  // means no such cookie while an empty string means the cookie is present without a value. The
  // value runs from the first '=' to the next ';', so "a=b" survives whole, and the first of two
  // equal names wins.
  const std::pair<std::optional<std::string>, Opt> cases[] = {
      {std::nullopt, std::nullopt},
      {"orvel_session=abc", "abc"},
      {"theme=dark; orvel_session=abc", "abc"},
      {"orvel_session=abc; theme=dark", "abc"},
      {"theme=dark;orvel_session=abc;x=y", "abc"},
      {"  orvel_session=abc  ", "abc"},
      {"orvel_session =abc", std::nullopt},  // a space before '=' is another name
      {"ORVEL_SESSION=abc", std::nullopt},
      {"orvel_session=", ""},
      {"orvel_session=a=b", "a=b"},
      {"orvel_session=first; orvel_session=second", "first"},
      {"orvel_sessionx=1; orvel_session=2", "2"},
      {"orvel_session", std::nullopt},
  };
  for (const auto& [cookie, want] : cases) {
    std::optional<std::string_view> in;
    // The view borrows the string held in the case table, which outlives the call. A null optional
    // stays null and is not turned into an empty header.
    if (cookie) in = *cookie;
    EXPECT_EQ(session_cookie_value(in), want) << cookie.value_or("(none)");
  }
}

TEST(HasLiveSession, FirstCookieHeaderNamesALiveSession) {
  auto clock = manual_clock();
  SessionStore store(clock);
  std::string token = store.create_session("ann");
  EXPECT_TRUE(has_live_session({{"cookie", "theme=dark; orvel_session=" + token}}, store));
  // The token is valid but sits in the second Cookie header, which is not consulted. The
  // lower-case "cookie" accepted above shows that header names match regardless of case.
  EXPECT_FALSE(has_live_session({{"Cookie", "theme=dark"}, {"Cookie", "orvel_session=" + token}}, store));
  EXPECT_FALSE(has_live_session({{"Cookie", "orvel_session=1e-00"}}, store));
  EXPECT_FALSE(has_live_session({}, store));
  // Advances by exactly the session's life, at which point the same cookie that was accepted
  // before no longer counts.
  clock->advance(seconds(kSessionLifeSecs));
  EXPECT_FALSE(has_live_session({{"Cookie", "orvel_session=" + token}}, store));
}

// Stamps found offline for this challenge text: SHA-256 of "<challenge>:<nonce>".
const std::string kStampChallenge = "1e-abababababababababababababababababababababababababababababababab";

// Two zero bytes give 16 bits, and the third byte decides the rest: 3f is 0011 1111, which adds
// two for 18, while 40 is 0100 0000, which adds one for 17. So after two zero bytes, a third byte
// below 40 hex passes.
TEST(ProofOfWork, EighteenLeadingZeroBitsAndDigitNonces) {
  // The nonce is hashed as text, not as a number, so a leading zero gives an unrelated digest.
  // Signs, spaces and letters are refused, as are the empty string and lengths above 32.
  const std::pair<std::string, bool> cases[] = {
      {"15871614", true},    // digest 00 00 3f e2 ...: exactly 18 zero bits
      {"20223295", false},   // digest 00 00 40 33 ...: 17
      {"817758", true},      // digest 00 00 36 ...
      {"015871614", false},  // another text, another digest
      {"00000000000000000000000000628936", true},    // 32 digits: the longest nonce (digest 00 00 1f ...)
      {"000000000000000000000000000628936", false},  // 33
      {"", false},
      {std::string(33, '1'), false},
      {"+15871614", false},
      {"-15871614", false},
      {" 15871614", false},
      {"15871614 ", false},
      {"1587161a", false},
  };
  for (const auto& [nonce, want] : cases) EXPECT_EQ(check_proof_of_work(kStampChallenge, nonce), want) << nonce;
}

TEST(ChallengeOfClientData, AnyBase64FormOfTheDigestText) {
  ContentHash challenge = blake3_content_hash("some challenge");
  // What gets encoded is the digest's text form, not its 32 raw bytes, so decoding the field
  // yields text that must then be parsed as a digest.
  std::string text = digest_text(challenge);
  std::string url = base64url_encode(text);  // no padding
  std::string standard = base64_encode(text);
  // The text has 67 bytes, one more than a multiple of three, so standard base64 ends in "==".
  // This guards the test's own premise that the padded and unpadded forms really differ.
  ASSERT_NE(standard.back(), url.back());  // the standard form carries padding
  std::string padded_url = url + "==";
  // The last form puts a '=' after the eighth character, so a stray padding sign in the middle has
  // to be tolerated as well.
  const std::string forms[] = {url, standard, padded_url, url.substr(0, 8) + "=" + url.substr(8)};
  for (const std::string& form : forms) {
    std::string data = R"({"type":"webauthn.get","challenge":")" + form + R"(","origin":"https://node.example"})";
    EXPECT_EQ(challenge_of_client_data(data), std::optional<ContentHash>(challenge)) << form;
  }
}

TEST(ChallengeOfClientData, NothingForAnythingElse) {
  // The cases fail at successive stages: no data, no JSON, not an object, field missing, field not
  // a string, not base64, and decoded text that is no digest. Each must give an empty result,
  // including the last one, whose decoded bytes are not valid UTF-8.
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "",
      "not json",
      R"(["challenge"])",
      R"({"type":"webauthn.get"})",
      R"({"challenge":42})",
      R"({"challenge":"!!!"})",
      R"({"challenge":")" + base64url_encode("not a digest text") + R"("})",
      R"({"challenge":")" + base64url_encode("1e-0") + R"("})",
      R"({"challenge":")" + base64url_encode("\xff\xfe") + R"("})",
  };
  for (const auto& data : cases) {
    std::optional<std::string_view> in;
    if (data) in = *data;
    EXPECT_EQ(challenge_of_client_data(in), std::nullopt) << data.value_or("(none)");
  }
}

// An in-memory account list. Tests fill entries directly, and asked records the names the code
// under test passes to authenticate_account_token, in order.
class FakeAccounts final : public AccountLookup {
 public:
  struct Entry {
    std::string secret;
    AccountTokenCheck::Kind kind;
    size_t passkeys;
  };
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, Entry, std::less<>> entries;
  // Mutable because the lookup that appends to it is const in the interface.
  mutable std::vector<std::string> asked;

  AccountTokenCheck authenticate_account_token(std::string_view user, std::string_view secret) const override {
    // Recorded before the lookup, so unknown names and wrong secrets are noted too.
    asked.emplace_back(user);
    auto it = entries.find(user);
    // An unknown name and a wrong secret give the same default result, so the caller cannot tell
    // them apart.
    if (it == entries.end() || it->second.secret != secret) return {};
    return AccountTokenCheck{it->second.kind, std::string(user)};
  }
  bool is_issued_account(std::string_view name) const override {
    auto it = entries.find(name);
    return it != entries.end() && it->second.kind == AccountTokenCheck::Kind::Account;
  }
  std::optional<size_t> account_passkey_count(std::string_view name) const override {
    // An invite or an unknown name has no count at all, which differs from an account with a count
    // of zero. The check also guarantees that the find() below hits an entry.
    if (!is_issued_account(name)) return std::nullopt;
    return entries.find(name)->second.passkeys;
  }
};

// The name "ann" is both an operator and an account, with different secrets, so either one must
// sign her in. The invite case uses the correct secret, which means it has to be refused for its
// kind.
TEST(CheckCredentials, OperatorsThenAccountTokens) {
  OperatorTokens operators{{"ann", "op-token"}};
  FakeAccounts accounts;
  accounts.entries["ann"] = {"account-token", AccountTokenCheck::Kind::Account, 0};
  accounts.entries["carl"] = {"carl-token", AccountTokenCheck::Kind::Account, 1};
  accounts.entries["inv-1"] = {"invite-secret", AccountTokenCheck::Kind::Invite, 0};

  using Opt = std::optional<std::string>;
  struct Case {
    std::string user;
    std::string secret;
    Opt want;
  };
  const Case cases[] = {
      {"ann", "op-token", "ann"},
      {"  ann\t", "op-token", "ann"},          // the name is trimmed
      {"ann", " op-token", std::nullopt},      // the secret is not
      {"Ann", "op-token", std::nullopt},       // names compare exactly
      {"ann", "op-toke", std::nullopt},
      {"ann", "account-token", "ann"},         // a wrong operator secret still gets the account's chance
      {"carl", "carl-token", "carl"},
      {" carl ", "carl-token", "carl"},
      {"inv-1", "invite-secret", std::nullopt},  // an invite cannot sign in on the form
      {"nobody", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_credentials(&operators, &accounts, c.user, c.secret), c.want) << c.user << ":" << c.secret;
  }
  // The table above has already filled the list. After clearing it, one attempt with a wrong
  // secret shows that the lookup receives the trimmed name and is made exactly once.
  accounts.asked.clear();
  (void)check_credentials(&operators, &accounts, "  carl ", "x");
  EXPECT_EQ(accounts.asked, std::vector<std::string>{"carl"});
}

// Either source may be null. A missing operator list still lets accounts sign in, an empty one
// without accounts matches nobody, and with neither source even an empty secret is refused.
TEST(CheckCredentials, WithoutOperatorsOrAccounts) {
  FakeAccounts accounts;
  accounts.entries["carl"] = {"carl-token", AccountTokenCheck::Kind::Account, 0};
  OperatorTokens empty;
  EXPECT_EQ(check_credentials(nullptr, &accounts, "carl", "carl-token"), std::optional<std::string>("carl"));
  EXPECT_EQ(check_credentials(&empty, nullptr, "carl", "carl-token"), std::nullopt);
  EXPECT_EQ(check_credentials(nullptr, nullptr, "ann", ""), std::nullopt);
}

// True needs both an issued account and a count of zero. The invite also has zero passkeys, yet it
// must not be reported as an account lacking one.
TEST(AccountLacksPasskey, IssuedAccountWithoutPasskeys) {
  FakeAccounts accounts;
  accounts.entries["new"] = {"t", AccountTokenCheck::Kind::Account, 0};
  accounts.entries["enrolled"] = {"t", AccountTokenCheck::Kind::Account, 2};
  accounts.entries["inv-1"] = {"t", AccountTokenCheck::Kind::Invite, 0};
  EXPECT_TRUE(account_lacks_passkey(accounts, "new"));
  EXPECT_FALSE(account_lacks_passkey(accounts, "enrolled"));
  EXPECT_FALSE(account_lacks_passkey(accounts, "inv-1"));
  EXPECT_FALSE(account_lacks_passkey(accounts, "nobody"));
}

TEST(LocalRedirectTarget, LocalPathsOnly) {
  // A refused target becomes "/" instead of an error. A single leading slash is required, since
  // browsers read "//host" as another site and treat a backslash like a slash. Control characters
  // are refused too: line feed, 7f, and the UTF-8 bytes c2 85, which encode U+0085.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/r/owner/name/tree/main", "/r/owner/name/tree/main"},
      {"/", "/"},
      {"/account?tab=keys", "/account?tab=keys"},
      {std::nullopt, "/"},
      {"", "/"},
      {"//evil.example/", "/"},
      {"evil", "/"},
      {"https://evil.example/", "/"},
      {"/a\\b", "/"},
      {"/a\nb", "/"},
      {"/a\x7f", "/"},
      {"/a\xc2\x85", "/"},
  };
  for (const auto& [next, want] : cases) {
    std::optional<std::string_view> in;
    if (next) in = *next;
    EXPECT_EQ(local_redirect_target(in), want) << next.value_or("(none)");
  }
}

TEST(SigninRedirect, SeeOtherWithTheSessionCookie) {
  const std::string token = "1e-" + std::string(64, 'a');
  Response https = signin_redirect(token, "/r/owner/name", "https");
  EXPECT_EQ(https.status, 303);
  EXPECT_TRUE(https.body.empty());
  // Must hold before the headers are indexed; the checks below also fix their order.
  ASSERT_EQ(https.headers.size(), 3u);
  EXPECT_EQ(https.headers[0].name, "Location");
  EXPECT_EQ(https.headers[0].value, "/r/owner/name");
  EXPECT_EQ(https.headers[1].name, "Set-Cookie");
  // Max-Age matches the twelve-hour life of a session in the store, so both end at about the same
  // time. Secure appears for https only, because browsers do not generally accept such a cookie
  // over plain http.
  EXPECT_EQ(https.headers[1].value, "orvel_session=" + token + "; Path=/; Max-Age=43200; SameSite=Lax; HttpOnly; Secure");
  EXPECT_EQ(https.headers[2].name, "Cache-Control");
  EXPECT_EQ(https.headers[2].value, "no-store");

  Response http = signin_redirect(token, "/", "http");
  EXPECT_EQ(http.headers[1].value, "orvel_session=" + token + "; Path=/; Max-Age=43200; SameSite=Lax; HttpOnly");
}

TEST(SigninRedirect, TargetOutsideAsciiIsPercentEncoded) {
  // Each byte outside ASCII is encoded by itself, so c3 a9 becomes %C3%A9. The existing %41 must
  // pass through unchanged; encoding its percent sign again would give %2541 and alter the target.
  Response r = signin_redirect("t", "/r/caf\xc3\xa9/x?q=%41", "http");
  EXPECT_EQ(r.headers[0].value, "/r/caf%C3%A9/x?q=%41");
}

TEST(SignoutRedirect, ClearsTheCookie) {
  Response r = signout_redirect("https");
  EXPECT_EQ(r.status, 303);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0].value, "/");
  // Max-Age=0 makes the browser drop the cookie. Name and Path have to equal those used at
  // sign-in, or the browser would treat this as a different cookie and keep the old one.
  EXPECT_EQ(r.headers[1].value, "orvel_session=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly; Secure");
  EXPECT_EQ(r.headers[2].value, "no-store");
  EXPECT_EQ(signout_redirect("http").headers[1].value, "orvel_session=; Path=/; Max-Age=0; SameSite=Lax; HttpOnly");
}

}  // namespace
}  // namespace orvel::http
