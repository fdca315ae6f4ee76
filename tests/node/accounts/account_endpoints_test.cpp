// The writes of /api/accounts other than issuing invites: access requests,
// revocation, passkeys and redemption, each driven through the dispatcher.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "accounts_api_fixture.h"
#include "node/accounts/access_requests.h"
#include "node/accounts/account_lookups.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::kT0;
using testing::passkey_body;
using testing::ssh_ed25519_key;

// Requests are created by calling create_access_request on the store, while listing, granting and
// declining go through the dispatcher as the user `ops`. Both paths share the fixture's store and
// clock, so a request made by ask() is visible to the endpoints at once.
class AccessRequestEndpoints : public testing::AccountsApiFixture {
 protected:
  // A request made directly (the router calls this after the stamp); its credential.
  std::string ask(const json& body) {
    ApiReply r = create_access_request(*store_, body);
    // Non-fatal on purpose: gtest's ASSERT macros need a function returning void. A refused
    // creation is recorded as a failure here, and an object reply without `request` then yields an
    // empty credential.
    EXPECT_EQ(r.status, 200) << r.body;
    return testing::body_of(r).value("request", std::string());
  }
};

TEST_F(AccessRequestEndpoints, CreatingStoresTrimmedTextsAndAnswersACredential) {
  ApiReply r = create_access_request(*store_, {{"display_name", "  Cy  "}, {"about", "  I fix docs  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = testing::body_of(r);
  const std::string id = j["request_id"];
  // rfind with position 0 matches only at the start, so this is a prefix test. The credential
  // checked next repeats the whole id, then a colon, then the secret part.
  EXPECT_EQ(id.rfind("ask-1e-", 0), 0u);
  EXPECT_EQ(j["request"].get<std::string>().rfind(id + ":1e-", 0), 0u);
  // 2592000 seconds is 30 days (30 * 86400), counted from the fixture's clock, which still stands
  // at kT0.
  EXPECT_EQ(j["expires_at"], kT0 + 2592000);
  EXPECT_EQ(j["note"], "keep the link; it becomes an invite if the operator grants it.");
  // Pins the size of the reply: a field added to or dropped from it fails here, even one not
  // looked at above.
  EXPECT_EQ(j.size(), 5u);
  json rows = call(context("ops"), "GET", "/api/accounts").json()["requests"];
  // The whole array is compared, so the row must hold these five keys and nothing else. That also
  // shows the listing carries the id but not the credential, and that both texts were stored
  // without their outer spaces.
  EXPECT_EQ(rows, json::array({{{"about", "I fix docs"},
                                {"asked_at", kT0},
                                {"display_name", "Cy"},
                                {"expires_at", kT0 + 2592000},
                                {"request_id", id}}}));
  // An `about` of blanks only is trimmed to an empty text and accepted, whereas a blank display
  // name is refused (see CreationRefusals).
  r = create_access_request(*store_, {{"display_name", "Dee"}, {"about", "    "}});
  ASSERT_EQ(r.status, 200);
  json linked = testing::body_of(add_join_url(r, "https://n.test", "request"));
  const std::string credential = linked["request"];
  // The link carries the two halves of the credential as separate parameters: the id in `i`, the
  // secret in `k`.
  EXPECT_EQ(linked["join_url"], "https://n.test/join?i=" + id_of(credential) + "&k=" + secret_of(credential));
  EXPECT_EQ(store_->read([&](const AccountsState& s) { return s.requests.at(id_of(credential)).about; }), "");
}

// Each body breaks one rule. A null body and a display name of the wrong type get the same answer
// as a missing name, while a name of two spaces counts as present and fails on length, having 0
// characters after trimming.
TEST_F(AccessRequestEndpoints, CreationRefusals) {
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {nullptr, 400, "`display_name` is required: say what to call you"},
      {{{"display_name", 5}}, 400, "`display_name` is required: say what to call you"},
      {{{"display_name", "  "}}, 400, "a display name must be 1 to 64 characters"},
      {{{"display_name", "Cy"}, {"about", std::string(281, 'a')}}, 400, "`about` must be at most 280 characters"},
      {{{"display_name", "Cy"}, {"about", "a\u0007b"}}, 400, "`about` must not contain control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    ApiReply r = create_access_request(*store_, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testing::body_of(r)["error"], c.error);
  }
  // The limit is inclusive: 280 characters pass, where 281 were refused above.
  EXPECT_EQ(create_access_request(*store_, {{"display_name", "Cy"}, {"about", std::string(280, 'a')}}).status, 200);
}

TEST_F(AccessRequestEndpoints, AtMost64WaitAndExpiredOnesMakeRoom) {
  ask({{"display_name", "First"}});
  // Sets the first request one second apart from the rest, so that it can expire alone later.
  advance(1);
  // Adds 63 requests to the first one, which makes exactly 64 waiting; the next creation is number
  // 65 and must get 503.
  for (int i = 1; i < 64; ++i) ask({{"display_name", "Asker " + std::to_string(i)}});
  ApiReply r = create_access_request(*store_, {{"display_name", "One too many"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(testing::body_of(r)["error"],
            "this node's request queue is full; try again once the operator has worked through it");
  // The other 63 were asked at kT0 + 1 and run until kT0 + 2592001, so at this second one place is
  // free, not the whole queue.
  set_now(kT0 + 2592000);  // the first request expires at its own second
  EXPECT_EQ(create_access_request(*store_, {{"display_name", "Now there is room"}}).status, 200);
}

TEST_F(AccessRequestEndpoints, GrantTurnsTheRequestIntoAnOpenSeatInviteUnderTheSameCredential) {
  const std::string credential = ask({{"display_name", "Cy"}});
  const std::string id = id_of(credential);
  // The grant text has two spaces on purpose; the reply shows it in its normal form with one.
  Answer a = post("ops", "/api/accounts/request/grant", {{"request_id", id}, {"grants", {"acme/site  propose"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The invite keeps the request's id but gets its own lifetime: 604800 seconds, 7 days from the
  // grant, in place of the 30 days of the request. `user` is null because the grant names nobody.
  EXPECT_EQ(a.json(), json({{"display_name", "Cy"},
                            {"expires_at", kT0 + 604800},
                            {"format_version", 1},
                            {"grants", {"acme/site propose"}},
                            {"invite_id", id},
                            {"note", "the link the asker already holds now works."},
                            {"user", nullptr}}));
  // The request must have moved, not been copied: it is gone from `requests` and stands in
  // `invites` under the same id, issued by the user who granted it.
  json listing = call(context("ops"), "GET", "/api/accounts").json();
  EXPECT_TRUE(listing["requests"].empty());
  EXPECT_EQ(listing["invites"][0]["invite_id"], id);
  EXPECT_EQ(listing["invites"][0]["user"], nullptr);
  EXPECT_EQ(listing["invites"][0]["issued_by"], "ops");
  // The secret handed out when the request was made now authenticates as an invite. This is what
  // lets the asker's existing link work without a new one being sent.
  EXPECT_EQ(authenticate_account_token(*store_, id, secret_of(credential)),
            (AccountAuthentication{AccountAuthentication::Kind::Invite, id}));
}

TEST_F(AccessRequestEndpoints, GrantAndDeclineRefusals) {
  const std::string id = id_of(ask({{"display_name", "Cy"}}));
  // Granting and declining answer an unknown id with the same text, which does not tell an expired
  // request from a declined one.
  const std::string none = "no such request; it may have expired or been declined";
  struct Case {
    const char* path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/accounts/request/grant", {{"grants", {"* read"}}}, 400, "`request_id` is required"},
      {"/api/accounts/request/grant", {{"request_id", id}, {"grants", {"* read"}}, {"expires_in_secs", 0}}, 400,
       "`expires_in_secs` must be between 1 and 2592000"},
      {"/api/accounts/request/grant", {{"request_id", id}}, 400, "`grants` is required and must be a non-empty array"},
      {"/api/accounts/request/grant", {{"request_id", id}, {"grants", {"* read", 1}}}, 400,
       "each grant must be a string, `<repo|*> <read|write>`"},
      {"/api/accounts/request/grant", {{"request_id", "ask-none"}, {"grants", {"* read"}}}, 404, none},
      {"/api/accounts/request/grant", {{"request_id", id}, {"grants", {"@node auditor"}}}, 400,
       "`@node` cannot be issued: node-wide authority stays in the ACL file (D36)"},
      {"/api/accounts/request/decline", {{"request_id", 7}}, 400, "`request_id` is required"},
      {"/api/accounts/request/decline", {{"request_id", "ask-none"}}, 404, none},
  };
  // Apart from the fault under test, the grant bodies are well formed, so the expected message can
  // only come from that fault. All cases share one stored request, so none of them may use it up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Answer a = post("ops", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // The refused grant left the request where it was.
  EXPECT_EQ(call(context("ops"), "GET", "/api/accounts").json()["requests"].size(), 1u);
}

TEST_F(AccessRequestEndpoints, AnExpiredRequestCannotBeGrantedButCanBeDeclinedOnce) {
  const std::string id = id_of(ask({{"display_name", "Cy"}}));
  const std::string other = id_of(ask({{"display_name", "Dee"}}));
  // The exact expiry second: a request is already too old to grant when the clock equals its
  // `expires_at`.
  set_now(kT0 + 2592000);
  Answer a = post("ops", "/api/accounts/request/grant", {{"request_id", id}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 404);
  // Nothing was written by the refused grant, so the expired request is still stored.
  Result<AccountsState, std::string> file = read_accounts_file(accounts_path());
  // Read from the file, not the listing, to see what is really stored. The second request is
  // checked because a refused grant must not sweep out other expired entries either.
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->requests.contains(other));
  // Declining looks only at whether the request is stored, not at its age. The first decline
  // removes it, so the repeat below finds nothing and gets 404.
  a = post("ops", "/api/accounts/request/decline", {{"request_id", other}});
  EXPECT_EQ(a.status, 200);
  // Compared as raw text: this reply is the one key alone, without the `format_version` that the
  // grant and revoke replies carry.
  EXPECT_EQ(a.body, R"({"declined":true})");
  a = post("ops", "/api/accounts/request/decline", {{"request_id", other}});
  EXPECT_EQ(a.status, 404);
}

class RevokeEndpoint : public testing::AccountsApiFixture {};

TEST_F(RevokeEndpoint, RevokingRemovesTheAccountItsInvitesAndRetiresTheName) {
  const std::string credential = invite({{"user", "bob"}, {"grants", {"* read"}}});
  ASSERT_EQ(redeem(credential, {{"ssh_key", ssh_ed25519_key('b')}}).status, 200);
  // Bob's key line must be there before the revocation, or its absence afterwards would prove
  // nothing.
  ASSERT_NE(read_file(keys_path()).find(" bob\n"), std::string::npos);

  Answer a = post("ops", "/api/accounts/revoke", {{"user", "bob"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // `invites_revoked` is 0 although bob came in by an invite: redeeming had already used it up.
  EXPECT_EQ(a.json(), json({{"account_revoked", true}, {"format_version", 1}, {"invites_revoked", 0}, {"user", "bob"}}));
  EXPECT_EQ(read_file(keys_path()).find(" bob\n"), std::string::npos);
  EXPECT_EQ(call(context("ops"), "GET", "/api/accounts").json()["retired"], json({"bob"}));
  // A retired name stays taken. Issuing it again would let a new person inherit whatever still
  // refers to the old bob, so the invite is refused with 409.
  a = post("ops", "/api/accounts/invite", {{"user", "bob"}, {"grants", {"* read"}}});
  EXPECT_EQ(a.status, 409);
}

TEST_F(RevokeEndpoint, RevokingANameOnlyAnInviteHoldsRetiresNothing) {
  // Never redeemed, so `cy` exists only as the name on an invite. It lives 5 seconds and the clock
  // then moves on by 10.
  invite({{"user", "cy"}, {"grants", {"* read"}}, {"expires_in_secs", 5}});
  advance(10);  // expired invites are revoked too
  Answer a = post("ops", "/api/accounts/revoke", {{"user", "cy"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["account_revoked"], false);
  EXPECT_EQ(a.json()["invites_revoked"], 1);
  EXPECT_TRUE(call(context("ops"), "GET", "/api/accounts").json()["retired"].empty());
  // Since no account ever held the name, it was not retired and can be invited again, unlike bob's
  // in the test above.
  EXPECT_EQ(post("ops", "/api/accounts/invite", {{"user", "cy"}, {"grants", {"* read"}}}).status, 200);

  a = post("ops", "/api/accounts/revoke", {{"user", "root"}});  // an operator is no account
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "no such account");
  a = post("ops", "/api/accounts/revoke", {{"user", 1}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "`user` is required");
}

class PasskeyEndpoints : public testing::AccountsApiFixture {
 protected:
  // The base SetUp must run first, as inviting and redeeming need the store it prepares. Both
  // accounts are redeemed with an empty body, so they start without a passkey; a fatal failure
  // here keeps the test body from running.
  void SetUp() override {
    AccountsApiFixture::SetUp();
    ASSERT_EQ(redeem(invite({{"user", "bob"}, {"grants", {"* read"}}}), json::object()).status, 200);
    ASSERT_EQ(redeem(invite({{"user", "cy"}, {"grants", {"* read"}}}), json::object()).status, 200);
  }
};

TEST_F(PasskeyEndpoints, EnrolUpToEightThenRemoveAndEnrolAgain) {
  // `enrolled` is the count after the write, so it follows i from 1 to 8.
  for (int i = 1; i <= 8; ++i) {
    Answer a = post("bob", "/api/accounts/passkey", passkey_body("cred" + std::to_string(i), "key " + std::to_string(i)));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), json({{"credential_id", "cred" + std::to_string(i)},
                              {"enrolled", i},
                              {"format_version", 1},
                              {"label", "key " + std::to_string(i)},
                              {"user", "bob"}}));
  }
  // The ninth is refused with 409 and must leave nothing behind: the same credential id is
  // enrolled at the end, once a place is free.
  Answer a = post("bob", "/api/accounts/passkey", passkey_body("cred9"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "this account already holds the maximum number of passkeys");
  // The id is trimmed before the lookup, and the reply names it as stored. Removing one of eight
  // leaves 7.
  a = post("bob", "/api/accounts/passkey/remove", {{"credential_id", "  cred3 "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json(), json({{"credential_id", "cred3"}, {"format_version", 1}, {"remaining", 7}, {"user", "bob"}}));
  EXPECT_EQ(post("bob", "/api/accounts/passkey", passkey_body("cred9")).status, 200);
}

TEST_F(PasskeyEndpoints, Refusals) {
  // The cases below lean on this one: `mine` belongs to bob, while `cy` has an account without
  // passkeys and `ops` has no account at all.
  ASSERT_EQ(post("bob", "/api/accounts/passkey", passkey_body("mine")).status, 200);
  struct Case {
    std::string user, path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"cy", "/api/accounts/passkey", {{"credential_id", "x"}}, 400, "`credential_id` and `public_key` are required"},
      // Another account's credential: refused before the caller's account is looked up.
      {"ops", "/api/accounts/passkey", passkey_body("mine"), 409, "that credential is already enrolled"},
      {"ops", "/api/accounts/passkey", passkey_body("new"), 404,
       "no account record for this credential; passkeys are enrolled on issued accounts, and an operator "
       "credential from the auth file is not one"},
      {"bob", "/api/accounts/passkey/remove", {{"credential_id", "  "}}, 400, "`credential_id` is required"},
      {"ops", "/api/accounts/passkey/remove", {{"credential_id", "mine"}}, 404, "no account record for this credential"},
      {"cy", "/api/accounts/passkey/remove", {{"credential_id", "mine"}}, 404, "no such credential on this account"},
  };
  // The two enrolments by `ops` show the order of the checks: with `mine` the duplicate is found
  // first (409), and only an unused id gets as far as the missing account (404).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.path + " " + c.body.dump());
    Answer a = post(c.user, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error(), c.error);
  }
  // Bob can still remove `mine`, so the attempts by `ops` and `cy` did not touch it.
  Answer a = post("bob", "/api/accounts/passkey/remove", {{"credential_id", "mine"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["remaining"], 0);
}

TEST_F(PasskeyEndpoints, TheListingShowsPasskeyRowsButNoSecretOrActorKey) {
  ASSERT_EQ(post("bob", "/api/accounts/passkey", passkey_body("mine", "laptop")).status, 200);
  Answer list = call(context("aud"), "GET", "/api/accounts");
  ASSERT_EQ(list.status, 200);
  // Searches the raw body instead of named fields, so either key is caught at whatever depth it
  // appears.
  EXPECT_EQ(list.body.find("token_hash"), std::string::npos);
  EXPECT_EQ(list.body.find("actor_key"), std::string::npos);
  json bob = list.json()["accounts"][0];
  EXPECT_EQ(bob["user"], "bob");
  EXPECT_EQ(bob["passkeys"][0]["credential_id"], "mine");
  EXPECT_EQ(bob["passkeys"][0]["label"], "laptop");
  EXPECT_EQ(bob["passkeys"][0]["created_at"], kT0);
  // Neither the invite nor the redemption gave a display name, and the listing shows that as null
  // instead of leaving the key out.
  EXPECT_EQ(bob["display_name"], nullptr);
  EXPECT_EQ(bob["grants"], json({"* read"}));
  EXPECT_EQ(bob["created_at"], kT0);
}

}  // namespace
}  // namespace orvel
