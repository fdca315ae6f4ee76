/*
 * Sends requests for the account endpoints through the dispatcher in memory and checks the status,
 * headers and exact text of what comes back. A test takes a context for a named user, alters it
 * where the case needs that, passes it to `call` or `post`, and then often looks behind the answer
 * at the accounts file or at `store_`. The store's clock stands at kT0 until a test moves it, so
 * expiry times are exact numbers. The first group covers refusals made around the handlers, the
 * second the issuing of invites, and the last what remains when a write to disk fails.
 */
#include "node/accounts/accounts_api.h"

#include <gtest/gtest.h>

#include "accounts_api_fixture.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::kT0;

class AccountsApiDispatch : public testing::AccountsApiFixture {};

// The first request has three things wrong at once: no store, a body that is not JSON and a
// foreign origin. The 403 shows that the origin is judged first; the later requests take the
// faults apart.
TEST_F(AccountsApiDispatch, ACrossOriginPostIsRefusedBeforeAnythingElse) {
  AccountsApiContext ctx = context("ops");
  ctx.store.reset();  // even on a node without an accounts file
  // The header name is in lower case on purpose: the lookup has to find `origin` as well as
  // `Origin`, or this write would get past the check.
  Answer a = call(ctx, "POST", "/api/accounts/invite", "not json",
                  {{"Host", "node.test"}, {"origin", "http://evil.test"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"cross-origin write refused"})");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");

  // The node's own origin passes; a GET is not tested for its origin.
  a = call(ctx, "POST", "/api/accounts/invite", "", {{"Host", "node.test"}, {"Origin", "http://node.test"}});
  // A 503 is the good outcome here: the origin check let the request through and the missing store
  // stopped it next.
  EXPECT_EQ(a.status, 503);
  a = call(ctx, "GET", "/api/accounts", "", {{"Host", "node.test"}, {"Origin", "http://evil.test"}});
  EXPECT_EQ(a.status, 503);
  ctx.scheme = "https";
  a = call(ctx, "POST", "/api/accounts/invite", "", {{"Host", "node.test"}, {"Origin", "http://node.test"}});
  EXPECT_EQ(a.status, 403);
}

// Rows with two faults fix the order of the checks. `ada` sending `{oops` gets 403, so the grant
// is checked before the body is parsed; `[` with passkeys off gets 400, so parsing comes before
// the passkey switch. Moving a check changes which error such a request gets.
TEST_F(AccountsApiDispatch, RefusalsBeforeTheHandlerInTheirOrder) {
  // Each of these contexts departs from the fixture's in a single respect, so its rows show the
  // effect of that one setting.
  AccountsApiContext no_store = context("ops");
  no_store.store.reset();
  AccountsApiContext no_acl = context("ops");
  no_acl.grants.reset();
  AccountsApiContext passkeys_off = context("ada");
  passkeys_off.passkeys_enabled = false;
  const std::string no_endpoint = R"({"error":"no such endpoint"})";
  const std::string node_grant = R"({"error":"requires a node-wide grant"})";
  const std::string not_json = R"({"error":"body must be JSON"})";
  // `answer` is compared with the whole body, so a change of wording in a refusal shows up here.
  // `what` only labels the row in a failure message.
  struct Case {
    const char* what;
    AccountsApiContext ctx;
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"no accounts file", no_store, "GET", "/api/accounts", "", 503,
       R"({"error":"account self-service is not enabled on this node"})"},
      {"no ACL", no_acl, "GET", "/api/accounts", "", 403, R"({"error":"account self-service needs an ACL"})"},
      {"trailing slash", context("ops"), "GET", "/api/accounts/", "", 404, no_endpoint},
      {"POST to the listing", context("ops"), "POST", "/api/accounts", "", 404, no_endpoint},
      {"PUT", context("ops"), "PUT", "/api/accounts/invite", "", 404, no_endpoint},
      {"DELETE", context("ops"), "DELETE", "/api/accounts", "", 404, no_endpoint},
      {"GET of a write", context("ops"), "GET", "/api/accounts/revoke", "", 404, no_endpoint},
      {"unknown path", context("ops"), "POST", "/api/accounts/invites", "", 404, no_endpoint},
      {"grant before JSON", context("ada"), "POST", "/api/accounts/invite", "{oops", 403, node_grant},
      {"auditor may not write", context("aud"), "POST", "/api/accounts/revoke", "{}", 403, node_grant},
      {"no grant, no listing", context("ada"), "GET", "/api/accounts", "", 403, node_grant},
      {"anon", context("anon"), "POST", "/api/accounts/request/grant", "{}", 403, node_grant},
      {"GET bodies are parsed too", context("ops"), "GET", "/api/accounts", "nope", 400, not_json},
      {"object then text", context("ops"), "POST", "/api/accounts/revoke", "{} x", 400, not_json},
      {"empty body is null", context("ops"), "POST", "/api/accounts/revoke", "", 400,
       R"({"error":"`user` is required"})"},
      {"white space is null", context("ops"), "POST", "/api/accounts/revoke", " \r\n\t", 400,
       R"({"error":"`user` is required"})"},
      {"passkeys off, bad JSON first", passkeys_off, "POST", "/api/accounts/passkey", "[", 400, not_json},
      {"passkeys off", passkeys_off, "POST", "/api/accounts/passkey", "{}", 503,
       R"({"error":"passkeys are not enabled on this node"})"},
      {"passkeys off, removal", passkeys_off, "POST", "/api/accounts/passkey/remove", "{}", 503,
       R"({"error":"passkeys are not enabled on this node"})"},
      {"redeem without an invite credential", context("ops"), "POST", "/api/accounts/redeem", "{}", 403,
       R"({"error":"redeem an invite by presenting it as the credential"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(c.ctx, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // The absence is checked on purpose: the cross-origin refusal carries `no-store`, while the
    // refusals in this table go out without the header.
    EXPECT_EQ(a.header("Cache-Control"), std::nullopt);
  }
}

// `aud` may read the listing, though the table above refuses the same user a revoke: reading and
// writing need different grants.
TEST_F(AccountsApiDispatch, TheListingAnswersWithAQueryAndForAuditors) {
  for (const char* user : {"ops", "aud"}) {
    // The query is not part of the path match. A trailing slash is, and gets 404 in the table
    // above.
    Answer a = call(context(user), "GET", "/api/accounts?verbose=1");
    EXPECT_EQ(a.status, 200) << a.body;
    // An empty store still lists all its sections as empty arrays. The names come in alphabetical
    // order because nlohmann::json keeps object keys sorted, which makes comparing text reliable.
    EXPECT_EQ(a.body, R"({"accounts":[],"format_version":1,"invites":[],"requests":[],"retired":[]})");
  }
}

TEST_F(AccountsApiDispatch, ABodyOverTheLimitIsAnswered413AndAFailedReadGoesBack) {
  AccountsApiContext ctx = context("ops");
  ctx.body_limit = 8;
  // The body is 19 bytes long against a limit of 8, and the answer reports both numbers.
  Answer a = call(ctx, "POST", "/api/accounts/revoke", R"({"user":"somebody"})");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, R"({"actual_bytes":19,"error":"request body too large","limit_bytes":8})");

  // Held apart from the request, because the request is moved into the dispatcher and the test
  // still has to look at the answer afterwards.
  auto captured = std::make_shared<testing::CapturedAnswer>();
  auto request = std::make_unique<testing::FakeRequest>("POST", "/api/accounts/revoke", http::Headers{}, "{}",
                                                        captured);
  // Has to be set before the move below, after which the test no longer owns the request.
  request->fail_reads(IoError::from_errno(ECONNRESET));
  Result<http::SendOutcome, IoError> sent = route_accounts_api(std::move(request), ctx);
  // A broken read is no fault of the request, so it comes back to the caller as an error and no
  // response is sent. An oversized body, in contrast, is answered.
  ASSERT_FALSE(sent);
  EXPECT_FALSE(captured->response);
}

class InviteEndpoint : public testing::AccountsApiFixture {};

TEST_F(InviteEndpoint, IssuesAnInviteShownOnceWithItsJoinLink) {
  // The run of spaces in the first grant is there to be normalized: `acme/site.git   write` comes
  // back with one space, both in the answer and in the listing.
  Answer a = post("ops", "/api/accounts/invite", {{"user", "bob"}, {"grants", {"acme/site.git   write", "* read until=+9"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  json j = a.json();
  const std::string credential = j["invite"];
  const std::string id = j["invite_id"];
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
  // "starts with".
  EXPECT_EQ(id.rfind("invite-1e-", 0), 0u);
  // `invite-` is 7 characters and the token after it 67, counting its own `1e-`.
  EXPECT_EQ(id.size(), 7u + 67u);
  // A credential is the invite's id, a colon and the secret. The join link carries the two halves
  // as `i` and `k`.
  EXPECT_EQ(credential.rfind(id + ":1e-", 0), 0u);
  EXPECT_EQ(j["join_url"], "http://node.test/join?i=" + id + "&k=" + secret_of(credential));
  EXPECT_EQ(j["grants"], json({"acme/site.git write", "* read until=+9"}));  // tokens as written
  // The request names no lifetime, so this is the default of 86400 seconds, one day: kT0 + 86400
  // is 1700086400.
  EXPECT_EQ(j["expires_at"], kT0 + 86400);
  EXPECT_EQ(j["user"], "bob");
  EXPECT_EQ(j["display_name"], nullptr);
  EXPECT_EQ(j["note"], "single use; shown once. The holder redeems it at POST /api/accounts/redeem.");
  EXPECT_EQ(j["format_version"], 1);

  // Only the digest reaches the file; the listing shows no digest either.
  const std::string file = read_file(accounts_path());
  EXPECT_EQ(file.find(secret_of(credential)), std::string::npos);
  Answer list = call(context("ops"), "GET", "/api/accounts");
  EXPECT_EQ(list.body.find("secret_hash"), std::string::npos);
  json row = list.json()["invites"][0];
  // Comparing the whole row, not single fields, also catches a field added later that the listing
  // was not meant to show.
  EXPECT_EQ(row, json({{"display_name", nullptr},
                       {"expires_at", kT0 + 86400},
                       {"grants", {"acme/site.git write", "* read until=+9"}},
                       {"invite_id", id},
                       {"issued_at", kT0},
                       {"issued_by", "ops"},
                       {"user", "bob"}}));
}

// The link is built from the Host header. Without one the invite is still issued and `join_url` is
// left out altogether, whereas an unnamed `user` is present as null.
TEST_F(InviteEndpoint, WithoutAHostHeaderThereIsNoJoinLink) {
  Answer a = call(context("ops"), "POST", "/api/accounts/invite", R"({"grants":["* read"]})", {});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.json().contains("join_url"));
  EXPECT_EQ(a.json()["user"], nullptr);
}

// Each body is refused with 400 and a fixed message. Where several things are wrong the first one
// found is reported: `["* auditor",5]` complains of the auditor grant and never gets to the
// number.
TEST_F(InviteEndpoint, BodyRefusals) {
  const std::string grants_required = "`grants` is required and must be a non-empty array";
  const std::string range = "`expires_in_secs` must be between 1 and 2592000";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty body", "", grants_required},
      {"both names", R"({"user":"bad name","display_name":"Bo","grants":["* read"]})",
       "send `user` or `display_name`, not both: they are two different decisions about what the log records "
       "forever"},
      {"bad user", R"({"user":"invite-me","grants":["* read"]})", "a username may not start with `invite-`"},
      {"reserved user", R"({"user":"node","grants":["* read"]})", "`node` is reserved"},
      {"operator", R"({"user":"root","grants":["* read"]})",
       "`root` is already an operator credential; the auth file owns that name"},
      {"display name", R"({"display_name":"0123456789ab","grants":["* read"]})",
       "a display name must not be spelled like an account handle (12 hexadecimal characters)"},
      {"grants not a list", R"({"grants":"* read"})", grants_required},
      {"no grants", R"({"grants":[]})", grants_required},
      {"a number", R"({"grants":[5]})", "each grant must be a string, `<repo|*> <read|write>`"},
      {"first bad grant wins", R"({"grants":["* auditor",5]})",
       "line 1: `auditor` is a node-wide role; on a repository write `read`"},
      {"node grant", R"({"grants":["@node write"]})",
       "`@node` cannot be issued: node-wide authority stays in the ACL file (D36)"},
      {"one token", R"({"grants":["acme/site"]})",
       "`acme/site` is not a grant; write `<repo|*> <read|write>`, optionally followed by `until=<unix seconds>`"},
      {"zero", R"({"grants":["* read"],"expires_in_secs":0})", range},
      {"too long", R"({"grants":["* read"],"expires_in_secs":2592001})", range},
      {"negative", R"({"grants":["* read"],"expires_in_secs":-1})", range},
      {"fraction", R"({"grants":["* read"],"expires_in_secs":3600.5})", range},
      {"string", R"({"grants":["* read"],"expires_in_secs":"60"})", range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(context("ops"), "POST", "/api/accounts/invite", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // read_file gives an empty string for a missing file too, so this holds whether or not the file
  // was ever created. It has to come before the loop below, which does write.
  EXPECT_EQ(read_file(accounts_path()), "");  // nothing was written
  // Both ends of the range are allowed: 1 second, and 2592000 seconds, which is 30 days of 86400.
  // The table above refuses 0 and 2592001. Neither invite names a user, so the two cannot collide.
  for (uint64_t secs : {uint64_t{1}, uint64_t{2592000}}) {
    Answer a = post("ops", "/api/accounts/invite", {{"grants", {"* read"}}, {"expires_in_secs", secs}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["expires_at"], kT0 + secs);
  }
}

TEST_F(InviteEndpoint, ADisplayNameIsJudgedTrimmedButKeptAsSentAndANonStringUserOpensTheSeat) {
  Answer a = post("ops", "/api/accounts/invite", {{"display_name", "  Bo  "}, {"grants", {"* read"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["display_name"], "  Bo  ");
  // A `user` of the wrong type is not refused but counts as absent, so the invite goes out with no
  // name fixed.
  a = post("ops", "/api/accounts/invite", {{"user", 42}, {"grants", {"* read"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["user"], nullptr);
}

// A name can be blocked by an outstanding invite, an existing account or a retired name. Only the
// first of these is seen here to lapse with time.
TEST_F(InviteEndpoint, NamesThatAreNotFree) {
  ASSERT_FALSE(invite({{"user", "bob"}, {"grants", {"* read"}}, {"expires_in_secs", 10}}).empty());
  Answer a = post("ops", "/api/accounts/invite", {{"user", "bob"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "`bob` already has an invite outstanding; revoke it first");
  // The invite runs to kT0 + 10, and at exactly that second it no longer counts: the end is
  // exclusive.
  advance(10);  // the first invite expires and is pruned
  a = post("ops", "/api/accounts/invite", {{"user", "bob"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 200) << a.body;

  // Puts the account and the retired name straight into the state, which spares the test a
  // redemption and a revocation.
  ASSERT_TRUE(store_->update([](AccountsState& s) {
    s.accounts.emplace("cy", Account{});
    s.retired.insert("eve");
    return AccountStore::Edit::Keep;
  }));
  a = post("ops", "/api/accounts/invite", {{"user", "cy"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "`cy` is taken");
  a = post("ops", "/api/accounts/invite", {{"user", "eve"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error().rfind("`eve` was held by somebody else and is never reused", 0), 0u);
}

// Each case after the first lacks one thing the link needs, and the reply has to come back
// unchanged instead of failing.
TEST(AddJoinUrl, OnlyA200ReplyWithACredentialGetsALink) {
  // The credential is cut at its colon: `invite-a` becomes `i` and `1e-b` becomes `k`. In the
  // result `join_url` stands between `invite` and `x` because the keys are sorted.
  ApiReply ok{200, R"({"invite":"invite-a:1e-b","x":1})"};
  EXPECT_EQ(add_join_url(ok, "https://n", "invite").body,
            R"({"invite":"invite-a:1e-b","join_url":"https://n/join?i=invite-a&k=1e-b","x":1})");
  EXPECT_EQ(add_join_url(ok, std::nullopt, "invite"), ok);
  // The last argument names the field holding the credential; this reply has no `request` field.
  EXPECT_EQ(add_join_url(ok, "https://n", "request"), ok);
  ApiReply refused{400, R"({"invite":"a:b"})"};
  EXPECT_EQ(add_join_url(refused, "https://n", "invite"), refused);
  ApiReply no_colon{200, R"({"invite":"ab"})"};
  EXPECT_EQ(add_join_url(no_colon, "https://n", "invite"), no_colon);
  ApiReply not_string{200, R"({"invite":5})"};
  EXPECT_EQ(add_join_url(not_string, "https://n", "invite"), not_string);
}

class PersistFailure : public testing::AccountsApiFixture {
 protected:
  void SetUp() override {
    // Has to run first: it makes the directory that the new store's paths point into.
    AccountsApiFixture::SetUp();
    Options options;
    // Handed over as a plain pointer, so `fs_` must live as long as the store writes through it.
    options.fs = &fs_;
    make_store(std::move(options));
  }
  testing::FaultFileSystem fs_;
};

TEST_F(PersistFailure, AFailedWriteAnswers500AndLeavesNothingBehind) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  // Taken after bob's invite and before the first fault, so the comparisons further down cover
  // both failed writes.
  const std::string accounts_before = read_file(accounts_path());
  const std::string keys_before = read_file(keys_path());
  const uint64_t generation = store_->generation();

  // The fault strikes once. Nothing disarms it, yet later writes of the same file succeed.
  fs_.fail(testing::FsOp::Rename, 1, EIO, "accounts.json");
  Answer a = post("ops", "/api/accounts/invite", {{"user", "cy"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), accounts_path() + ": Input/output error (os error 5)");
  // The listing comes from the store, so the one remaining row, bob's, shows that the failed
  // invite was dropped from memory as well as from disk.
  EXPECT_EQ(call(context("ops"), "GET", "/api/accounts").json()["invites"].size(), 1u);  // cy's is not there

  // A redemption whose write fails consumes nothing: the holder redeems again.
  fs_.fail(testing::FsOp::Rename, 1, EIO, "authorized_keys");
  a = redeem(credential, {{"ssh_key", testing::ssh_ed25519_key('k')}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), keys_path() + ": Input/output error (os error 5)");
  // A redemption touches two files. When the keys file fails, the accounts file must still hold
  // its earlier bytes, or bob would have an account without his key.
  EXPECT_EQ(read_file(accounts_path()), accounts_before);
  EXPECT_EQ(read_file(keys_path()), keys_before);
  EXPECT_EQ(store_->generation(), generation);
  EXPECT_FALSE(store_->read([](const AccountsState& s) { return s.accounts.contains("bob"); }));
  // The same credential and key as before: success here proves that the failed attempt did not
  // spend the invite.
  a = redeem(credential, {{"ssh_key", testing::ssh_ed25519_key('k')}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(read_file(keys_path()).find(" bob\n"), std::string::npos);
}

}  // namespace
}  // namespace orvel
