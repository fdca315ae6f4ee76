// The node's head policy: which requests have their body buffered, which
// stream in the git pool and which are answered without their body.
#include "node/frontdoor/head_policy.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace orvel {
namespace {

using D = http::HeadDecision;

// Joins user and secret with a colon and base64-encodes the pair, the form HTTP Basic asks for.
// Nothing is checked here, so the same helper makes the accepted credential and the wrong one
// ("nope").
http::Header basic_header(const std::string& user, const std::string& secret) {
  return {"Authorization", "Basic " + base64_encode(user + ":" + secret)};
}

// What a table row states about a decision. The body limit is left out, since it is checked apart
// and for buffered rows alone.
struct Expected {
  D::Body body;
  D::Pool pool;
};

// kBuffered and kPages differ in the pool alone, as the body is buffered in both, so the tests
// compare both fields to tell a page read from an ordinary request.
constexpr Expected kBuffered{D::Body::Buffer, D::Pool::Requests};
constexpr Expected kGit{D::Body::Stream, D::Pool::Git};
constexpr Expected kNoBody{D::Body::AnswerWithoutBody, D::Pool::Requests};
constexpr Expected kPages{D::Body::Buffer, D::Pool::Pages};

// The peer defaults to loopback for cases that do not look at addresses. Tests about shares pass
// their own, so that an address in the decision can be traced to its source.
D decide(const http::HeadPolicy& policy, const std::string& method, const std::string& target,
         const http::Headers& headers, const std::string& peer = "127.0.0.1") {
  return policy.decide(http::RequestHead{method, target, headers, peer});
}

TEST(HeadPolicy, DecidesFromTheHeadAsTheRouterWouldAnswer) {
  auto sessions = std::make_shared<http::SessionStore>();
  // The returned value goes into the orvel_session cookie of the live-session row. The policies
  // hold the same store through the shared pointer, which is how they can know this session.
  const std::string session = sessions->create_session("alice");
  HeadPolicyInputs with_auth;
  with_auth.auth_users = std::make_shared<const http::OperatorTokens>(http::OperatorTokens{{"alice", "s3cret"}});
  with_auth.sessions = sessions;
  with_auth.internal_token = "tok";
  with_auth.passkeys_enabled = true;
  with_auth.api_body_limit = 4096;
  // A copy taken once all else is set, so that the two policies differ in auth_users alone. A null
  // auth_users is the node the rows call "no auth file", and any difference in their answers comes
  // from that.
  HeadPolicyInputs without_auth = with_auth;
  without_auth.auth_users = nullptr;
  const auto guarded = make_node_head_policy(with_auth);
  const auto open = make_node_head_policy(without_auth);

  // `auth` picks the policy that is asked: the guarded one when true, the open one when false.
  // `what` is printed on failure, since many rows share a target.
  struct Case {
    const char* what;
    bool auth;
    std::string method;
    std::string target;
    http::Headers headers;
    Expected expected;
  };
  // Many rows are near twins that differ in one fact. /api/x/o/r.git/y is buffered while
  // /api/r.git/git-receive-pack streams to git, so neither the /api/ prefix nor ".git" settles the
  // matter alone. An Origin that differs from Host costs a POST its body even with a good
  // credential or on the open node, while a GET with the same headers is still a page read. When
  // adding a rule, add both the row it changes and the neighbour it must leave alone.
  const Case cases[] = {
      {"API write without a credential", true, "POST", "/api/submit", {}, kNoBody},
      {"API write with a wrong token", true, "POST", "/api/submit", {basic_header("alice", "nope")}, kNoBody},
      {"API write with the operator token", true, "POST", "/api/submit", {basic_header("alice", "s3cret")}, kBuffered},
      {"API write with a live session", true, "POST", "/api/submit",
       {{"Cookie", "orvel_session=" + session}}, kBuffered},
      {"page without a credential", true, "GET", "/r/", {}, kNoBody},
      {"git push without a credential", true, "POST", "/o/r.git/git-receive-pack", {}, kNoBody},
      {"git push with a credential", true, "POST", "/o/r.git/git-receive-pack", {basic_header("alice", "s3cret")}, kGit},
      {"a .git path under /api/ is API", true, "POST", "/api/x/o/r.git/y", {basic_header("alice", "s3cret")}, kBuffered},
      {"a push to the repository api/r streams to git", true, "POST", "/api/r.git/git-receive-pack",
       {basic_header("alice", "s3cret")}, kGit},
      {"a push to the repository api/git-update, even with the hook's token", true, "POST",
       "/api/git-update.git/git-receive-pack", {basic_header("alice", "s3cret"), {"X-Orvel-Internal", "tok"}}, kGit},
      {"a push to the repository p/r streams to git", true, "POST", "/p/r.git/git-receive-pack",
       {basic_header("alice", "s3cret")}, kGit},
      {"form sign-in (public)", true, "POST", "/signin", {}, kBuffered},
      {"join form (public)", true, "POST", "/join?x=1", {}, kBuffered},
      {"passkey sign-in (public with passkeys)", true, "POST", "/api/signin", {}, kBuffered},
      {"client script (before authentication)", true, "POST", "/static/webauthn.js", {}, kBuffered},
      {"hook callback with the internal token", true, "POST", "/api/git-update",
       {{"X-Orvel-Internal", "tok"}}, kBuffered},
      {"hook callback with a wrong token", true, "POST", "/api/git-update", {{"X-Orvel-Internal", "bad"}}, kNoBody},
      {"no auth file: API write", false, "POST", "/api/submit", {}, kBuffered},
      {"cross-origin API write with a credential", true, "POST", "/api/repo",
       {basic_header("alice", "s3cret"), {"Host", "127.0.0.1:8417"}, {"Origin", "http://evil.example"}}, kNoBody},
      {"cross-origin public form", true, "POST", "/signin",
       {{"Host", "127.0.0.1:8417"}, {"Origin", "http://evil.example"}}, kNoBody},
      {"cross-origin write on an open node", false, "POST", "/api/workspace",
       {{"Host", "127.0.0.1:8417"}, {"Origin", "http://evil.example"}}, kNoBody},
      {"same-origin write", true, "POST", "/api/repo",
       {basic_header("alice", "s3cret"), {"Host", "127.0.0.1:8417"}, {"Origin", "http://127.0.0.1:8417"}}, kBuffered},
      {"cross-origin read is not a write", true, "GET", "/r/o/r",
       {basic_header("alice", "s3cret"), {"Host", "127.0.0.1:8417"}, {"Origin", "http://evil.example"}}, kPages},
      {"the repository list reads no git", false, "GET", "/r/?q=x", {}, kBuffered},
      {"a repository's reviews read no git", false, "GET", "/r/o/r/reviews", {}, kBuffered},
      {"an address no page has still waits with the pages", false, "GET", "/r/o", {}, kPages},
      {"no auth file: git push", false, "POST", "/o/r.git/git-receive-pack?x", {}, kGit},
      {"repository page", false, "GET", "/r/o/r/tree/main/src?x=1", {}, kPages},
      {"repository page, HEAD", false, "HEAD", "/r/o/r", {}, kPages},
      {"search API", true, "GET", "/api/search?q=x", {basic_header("alice", "s3cret")}, kPages},
      {"search API without a credential", true, "GET", "/api/search?q=x", {}, kNoBody},
      {"a form post under /r/ is no page read", false, "POST", "/r/o/r", {}, kBuffered},
      {"the root without a site repository", false, "GET", "/", {}, kBuffered},
      {"health", false, "GET", "/healthz", {}, kBuffered},
  };
  for (const Case& c : cases) {
    // Each row is decided from its head alone. No row depends on an earlier one, so rows can be
    // added or moved freely.
    const D d = decide(c.auth ? *guarded : *open, c.method, c.target, c.headers);
    EXPECT_EQ(d.body, c.expected.body) << c.what;
    EXPECT_EQ(d.pool, c.expected.pool) << c.what;
    // Only a buffered body has its limit compared. The hook callback with the right token is among
    // these rows: hook_body_limit is left at its default here, and the expected limit is then the
    // API's 4096 as well.
    if (d.body == D::Body::Buffer) {
      EXPECT_EQ(d.body_limit, 4096u) << c.what;
    }
  }
  // On a node presenting a site repository, "/" is that repository's front page.
  HeadPolicyInputs site = without_auth;
  // The flag is the one change from the open node, where the table expects "/" in the Requests
  // pool. The /status check shows that it moves the front page and not every address at the top
  // level.
  site.site_repo = true;
  EXPECT_EQ(decide(*make_node_head_policy(site), "GET", "/", {}).pool, D::Pool::Pages);
  EXPECT_EQ(decide(*make_node_head_policy(site), "GET", "/status", {}).pool, D::Pool::Requests);
}

// The hook's callbacks, whose token checks, are read under the bound of a
// whole push; no other request is, nor one with a wrong token.
TEST(HeadPolicy, OnlyTheHookCallbacksGetTheHookBodyLimit) {
  // auth_users stays null so that a callback with a wrong or absent token is still buffered and
  // its limit can be read. On the guarded node of the test above, a wrong token has the request
  // answered without its body.
  HeadPolicyInputs inputs;
  inputs.internal_token = "tok";
  inputs.api_body_limit = 4096;
  // 1 << 20 is 1048576 bytes, 256 times the API limit, so a mix-up of the two limits cannot pass
  // unseen.
  inputs.hook_body_limit = 1 << 20;
  const auto policy = make_node_head_policy(inputs);
  struct Case {
    std::string target;
    http::Headers headers;
    uint64_t limit;
  };
  // The larger limit needs both the path and the token. /api/git-update with "bad" or with no
  // header falls back to 4096, and so does /api/submit-batch although its token is right.
  const Case cases[] = {
      {"/api/git-update", {{"X-Orvel-Internal", "tok"}}, 1 << 20},
      {"/api/git-abort", {{"X-Orvel-Internal", "tok"}}, 1 << 20},
      {"/api/git-update", {{"X-Orvel-Internal", "bad"}}, 4096},
      {"/api/git-update", {}, 4096},
      {"/api/submit-batch", {{"X-Orvel-Internal", "tok"}}, 4096},
  };
  for (const Case& c : cases) {
    const D d = decide(*policy, "POST", c.target, c.headers);
    EXPECT_EQ(d.body, D::Body::Buffer) << c.target;
    EXPECT_EQ(d.body_limit, c.limit) << c.target;
  }
}

// A body without a credential the node accepts counts in the server's small
// budget of anonymous bodies; a signed-in client's and the hook's do not.
TEST(HeadPolicy, BodiesWithoutACredentialAreAnonymous) {
  auto sessions = std::make_shared<http::SessionStore>();
  const std::string session = sessions->create_session("alice");
  HeadPolicyInputs with_auth;
  with_auth.auth_users = std::make_shared<const http::OperatorTokens>(http::OperatorTokens{{"alice", "s3cret"}});
  with_auth.sessions = sessions;
  with_auth.internal_token = "tok";
  with_auth.api_body_limit = 4096;
  // Again the two policies differ in auth_users alone, so the "no auth file" rows show what
  // changes when the node has nothing to check a credential against.
  HeadPolicyInputs without_auth = with_auth;
  without_auth.auth_users = nullptr;
  const auto guarded = make_node_head_policy(with_auth);
  const auto open = make_node_head_policy(without_auth);
  struct Case {
    const char* what;
    bool auth;
    std::string method;
    std::string target;
    http::Headers headers;
    bool anonymous;
    // Whom the body counts for in the shares: the client's address, and the account signed in.
    std::string address;
    std::string account;
  };
  // The credential counts only where the node checks it. On /signin a good token leaves the body
  // anonymous with no account, and on the open node the header naming alice is likewise ignored.
  // The hook's row is the one with an empty address: it is not anonymous, yet it is charged to no
  // client either.
  const Case cases[] = {
      {"form sign-in", true, "POST", "/signin", {}, true, "127.0.0.9", ""},
      {"form sign-in carrying a token", true, "POST", "/signin", {basic_header("alice", "s3cret")}, true,
       "127.0.0.9", ""},
      {"API write with the operator token", true, "POST", "/api/submit", {basic_header("alice", "s3cret")}, false,
       "127.0.0.9", "alice"},
      {"API write with a live session", true, "POST", "/api/submit", {{"Cookie", "orvel_session=" + session}}, false,
       "127.0.0.9", "alice"},
      {"hook callback with the internal token: the node's own git, in no share", true, "POST", "/api/git-update",
       {{"X-Orvel-Internal", "tok"}}, false, "", ""},
      {"no auth file: API write", false, "POST", "/api/submit", {}, true, "127.0.0.9", ""},
      {"no auth file: API write with a token it cannot check", false, "POST", "/api/submit",
       {basic_header("alice", "s3cret")}, true, "127.0.0.9", ""},
      {"no auth file: a repository page", false, "GET", "/r/o/r", {}, true, "127.0.0.9", ""},
  };
  for (const Case& c : cases) {
    const D d = decide(c.auth ? *guarded : *open, c.method, c.target, c.headers, "127.0.0.9");
    // The body is buffered in each row, the repository page included. That page waits in another
    // pool, which this test does not compare.
    EXPECT_EQ(d.body, D::Body::Buffer) << c.what;
    EXPECT_EQ(d.anonymous, c.anonymous) << c.what;
    EXPECT_EQ(d.client_address, c.address) << c.what;
    EXPECT_EQ(d.account, c.account) << c.what;
  }
}

// A git request counts in the git pool's shares like a body does; behind a
// TLS proxy its address is the one the proxy forwards.
TEST(HeadPolicy, AGitRequestCountsForItsAddressAndAccount) {
  HeadPolicyInputs inputs;
  inputs.auth_users = std::make_shared<const http::OperatorTokens>(http::OperatorTokens{{"alice", "s3cret"}});
  // No proxy is trusted yet, so the first decision below takes the address from the peer itself.
  inputs.public_limiter = std::make_shared<http::PublicLimiter>(http::system_front_door_clock(), 600, 60);
  const auto direct = make_node_head_policy(inputs);
  const D d = decide(*direct, "GET", "/o/r.git/info/refs", {basic_header("alice", "s3cret")}, "127.0.0.9");
  EXPECT_EQ(d.pool, D::Pool::Git);
  EXPECT_EQ(d.client_address, "127.0.0.9");
  EXPECT_EQ(d.account, "alice");
  // The limiter is shared by pointer, and this changes the very object that was given to `direct`.
  // The decision of `direct` is therefore taken before this call; moved below it, that decision
  // would no longer be sure to show the untrusting case.
  inputs.public_limiter->trust_forwarded_address();
  const auto proxied = make_node_head_policy(inputs);
  // The peer is now loopback, standing for the proxy. Were the header ignored, the address would
  // come out as 127.0.0.1.
  const D p = decide(*proxied, "GET", "/o/r.git/info/refs",
                     {basic_header("alice", "s3cret"), {"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.1");
  EXPECT_EQ(p.client_address, "203.0.113.9");
  // A forwarded hop may be a bracketed IPv6 address with a port. The brackets and :443 are dropped
  // and the address is cut to its first 64 bits, so 2001:db8:4::1 counts as 2001:db8:4::/64,
  // together with its neighbours in that network.
  const D with_port = decide(*proxied, "GET", "/o/r.git/info/refs",
                             {basic_header("alice", "s3cret"), {"X-Forwarded-For", "[2001:db8:4::1]:443"}}, "127.0.0.1");
  EXPECT_EQ(with_port.pool, D::Pool::Git);
  EXPECT_EQ(with_port.client_address, "2001:db8:4::/64");
  // A hop the node cannot read is refused from the head, whatever the
  // request, never counted as the proxy.
  for (const char* target : {"/o/r.git/info/refs", "/api/submit", "/signin", "/static/webauthn.js"}) {
    // "proxy-7" is no address. The targets span git, the API, a public form and the client script,
    // and the good credential helps none of them. The git target lands in the Requests pool, so
    // the refusal takes no place among git requests.
    const D unread = decide(*proxied, "GET", target,
                            {basic_header("alice", "s3cret"), {"X-Forwarded-For", "proxy-7"}}, "127.0.0.1");
    EXPECT_EQ(unread.body, D::Body::AnswerWithoutBody) << target;
    EXPECT_EQ(unread.pool, D::Pool::Requests) << target;
  }
}

// A client the public limiter would refuse has its public request answered
// without its body; the check counts nothing, and other clients go on.
TEST(HeadPolicy, APublicBodyIsNotReadForAClientTheLimiterWouldRefuse) {
  HeadPolicyInputs inputs;
  inputs.api_body_limit = 4096;
  // The allowance is small enough that a single admit uses it up, as the steps below show.
  inputs.public_limiter = std::make_shared<http::PublicLimiter>(http::system_front_door_clock(), 600, 1);
  const auto policy = make_node_head_policy(inputs);
  EXPECT_EQ(decide(*policy, "POST", "/signin", {}, "127.0.0.1").body, D::Body::Buffer);
  // The same question as the line above. Had the first decision been counted against the client,
  // this one would already be answered without its body.
  EXPECT_EQ(decide(*policy, "POST", "/signin", {}, "127.0.0.1").body, D::Body::Buffer) << "asking counted";
  // admit, unlike decide, does count. A false result means this request was let in, and it spends
  // the allowance. It is an ASSERT because the refusals below mean nothing unless this holds.
  ASSERT_FALSE(inputs.public_limiter->admit("127.0.0.1"));
  EXPECT_EQ(decide(*policy, "POST", "/signin", {}, "127.0.0.1").body, D::Body::AnswerWithoutBody);
  // The allowance belongs to the client and not to one address on the node: it was spent once and
  // now bars /signin and /robots.txt alike.
  EXPECT_EQ(decide(*policy, "GET", "/robots.txt", {}, "127.0.0.1").body, D::Body::AnswerWithoutBody);
  EXPECT_EQ(decide(*policy, "POST", "/signin", {}, "127.0.0.2").body, D::Body::Buffer);
  // Requests outside the public group are not the limiter's.
  EXPECT_EQ(decide(*policy, "POST", "/api/submit", {}, "127.0.0.1").body, D::Body::Buffer);
}

}  // namespace
}  // namespace orvel
