// What a redeemed invite still opens, through the real orvel-node on
// loopback: its retry answers within the invite's own life and nothing
// after it (the API, the credential, the join link and its form, also
// after a restart), and a retry of a passkey redemption never signs a
// browser in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "common/base64.h"
#include "support/access_stamp.h"
#include "support/es256_passkey.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel::redemption_retry_node {
namespace {

using nlohmann::json;
using testing::basic_auth;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Long enough that the redemptions and the retries inside the life finish
// well before it ends, also in a sanitizer build on a loaded machine.
constexpr int kInviteLifeSecs = 8;

json body_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Credential {
  std::string id, secret;
  uint64_t expires_at = 0;
};

class RedemptionRetryNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\n");
  }

  // `crash_at`: the step at which the node kills itself (crash_point.h).
  void start_node(const std::string& crash_at = {}) {
    node.reset();
    std::vector<std::pair<std::string, std::string>> env;
    if (!crash_at.empty()) env.emplace_back("ORVEL_CRASH_POINT", crash_at);
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                                 "--accounts-file", dir.file("accounts.json"), "--passkeys"},
        dir.path(), env);
    ASSERT_NE(node->port(), 0) << node->err();
  }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, headers, body);
  }

  Credential invite(const std::string& user) {
    HttpReply r = call("POST", "/api/accounts/invite", basic_auth("root", "op-token"),
                       json{{"user", user}, {"grants", {"* read"}}, {"expires_in_secs", kInviteLifeSecs}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const json j = body_json(r);
    const std::string credential = j.value("invite", "");
    const size_t colon = credential.find(':');
    return Credential{credential.substr(0, colon), credential.substr(colon + 1), j.value("expires_at", uint64_t{0})};
  }

  // A stranger's access request, paid with a stamp, that the operator grants:
  // the credential the asker already holds.
  Credential granted_request(const std::string& display_name) {
    const std::string challenge = body_json(call("POST", "/api/access/challenge", {})).value("challenge", "");
    const json ask = {{"challenge", challenge}, {"nonce", testing::pay_stamp(challenge)}, {"display_name", display_name}};
    HttpReply asked = call("POST", "/api/access", {}, ask.dump());
    EXPECT_EQ(asked.status, 200) << asked.body;
    const std::string credential = body_json(asked).value("request", "");
    const size_t colon = credential.find(':');
    const Credential c{credential.substr(0, colon), credential.substr(colon + 1)};
    HttpReply granted = call("POST", "/api/accounts/request/grant", basic_auth("root", "op-token"),
                             json{{"request_id", c.id}, {"grants", {"* read"}}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
    return Credential{c.id, c.secret, body_json(granted).value("expires_at", uint64_t{0})};
  }

  HttpReply redeem(const Credential& c, const json& body = json::object()) {
    return call("POST", "/api/accounts/redeem", basic_auth(c.id, c.secret), body.dump());
  }
  HttpReply post_join(const std::string& form) {
    return call("POST", "/join", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  }
  HttpReply get_join(const Credential& c) { return call("GET", "/join?i=" + c.id + "&k=" + c.secret, {}); }
  static std::string form_of(const Credential& c) { return "i=" + c.id + "&k=" + c.secret; }

  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
};

// Three invites issued together: ada redeems through the API, bea through
// the join form, cy through the join form with a passkey. Each retry is
// answered within the invite's life, and none after it.
TEST_F(RedemptionRetryNode, ARetryAnswersWithinTheInvitesLifeOnlyAndNeverSignsABrowserIn) {
  testing::Es256Passkey passkey;
  ASSERT_TRUE(passkey.ok());
  ASSERT_NO_FATAL_FAILURE(start_node());
  const Credential ada = invite("ada"), bea = invite("bea"), cy = invite("cy");
  const std::string cy_form = form_of(cy) + "&credential_id=cred-cy&public_key=" + base64url_encode(passkey.spki()) +
                              "&label=laptop";

  HttpReply made = redeem(ada);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string ada_token = body_json(made)["token"];
  HttpReply bea_page = post_join(form_of(bea));
  ASSERT_EQ(bea_page.status, 200) << bea_page.body;
  const std::string bea_token = body_json(redeem(bea))["token"];  // the form's token, as the retry derives it
  ASSERT_EQ(bea_token.size(), 67u);
  EXPECT_NE(bea_page.body.find(bea_token), std::string::npos);
  HttpReply cy_page = post_join(cy_form);
  ASSERT_EQ(cy_page.status, 200) << cy_page.body;
  EXPECT_TRUE(cy_page.header("Set-Cookie").has_value()) << "the redemption that made the account signs in";

  // Within the life: the retry answers as the redemption did...
  HttpReply again = redeem(ada);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_json(again)["token"], ada_token);
  HttpReply bea_again = post_join(form_of(bea));
  EXPECT_EQ(bea_again.status, 200);
  EXPECT_NE(bea_again.body.find(bea_token), std::string::npos);
  // ...but a passkey redemption's retry, which needs only the link and the
  // passkey's public data, signs nobody in: it says to sign in with the passkey.
  HttpReply cy_again = post_join(cy_form);
  EXPECT_EQ(cy_again.status, 200) << cy_again.body;
  EXPECT_FALSE(cy_again.header("Set-Cookie").has_value()) << cy_again.body;
  EXPECT_NE(cy_again.body.find("/signin?next=/account"), std::string::npos) << cy_again.body;
  EXPECT_EQ(cy_again.body.find("you are signed in"), std::string::npos);
  const json cy_api = {{"passkey", {{"credential_id", "cred-cy"}, {"public_key", base64url_encode(passkey.spki())},
                                    {"label", "laptop"}}}};
  HttpReply cy_api_again = redeem(cy, cy_api);
  EXPECT_EQ(cy_api_again.status, 200) << cy_api_again.body;
  EXPECT_TRUE(body_json(cy_api_again)["token"].is_null());
  EXPECT_FALSE(cy_api_again.header("Set-Cookie").has_value());
  ASSERT_LT(unix_now(), ada.expires_at) << "the machine was too slow to try the retries within the invite's life";

  // After the life, each invite's credential and its link open nothing.
  while (unix_now() <= std::max({ada.expires_at, bea.expires_at, cy.expires_at})) std::this_thread::sleep_for(100ms);
  auto expect_closed = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Credential* c : {&ada, &bea, &cy}) {
      SCOPED_TRACE(c->id);
      HttpReply api = redeem(*c);
      EXPECT_EQ(api.status, 401) << api.body;
      EXPECT_EQ(call("GET", "/api/accounts", basic_auth(c->id, c->secret)).status, 401);
      HttpReply link = get_join(*c);
      EXPECT_EQ(link.status, 200);
      EXPECT_NE(link.body.find("This invite is not valid"), std::string::npos);
      HttpReply form = post_join(c == &cy ? cy_form : form_of(*c));
      EXPECT_EQ(form.status, 403);
      EXPECT_NE(form.body.find("This invite is not valid"), std::string::npos);
      EXPECT_FALSE(form.header("Set-Cookie").has_value());
      for (const std::string& token : {ada_token, bea_token}) {
        EXPECT_EQ(api.body.find(token), std::string::npos);
        EXPECT_EQ(link.body.find(token), std::string::npos);
        EXPECT_EQ(form.body.find(token), std::string::npos);
      }
    }
    // The accounts themselves are untouched: their tokens still sign them in.
    EXPECT_EQ(call("GET", "/api/schema", basic_auth("ada", ada_token)).status, 200);
    EXPECT_EQ(call("GET", "/api/schema", basic_auth("bea", bea_token)).status, 200);
  };
  expect_closed("after the life");
  ASSERT_NO_FATAL_FAILURE(start_node());
  expect_closed("after a restart");
}

// A stranger's granted access request is an invite like an operator's: its
// `ask-` credential's redemption sent again answers the same token, through
// the API and through the join form; and so does its retry after a kill that
// cut the answer once the account was written, from the node started again.
TEST_F(RedemptionRetryNode, AGrantedRequestsRedemptionIsRetriedLikeAnOperatorsInvite) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  const Credential cy = granted_request("Cy"), dee = granted_request("Dee"), eve = granted_request("Eve");
  ASSERT_TRUE(cy.id.starts_with("ask-")) << cy.id;

  HttpReply made = redeem(cy, {{"user", "cy"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string cy_token = body_json(made)["token"];
  HttpReply again = redeem(cy, {{"user", "cy"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_json(again), body_json(made));
  EXPECT_EQ(redeem(cy, {{"user", "cyd"}}).status, 409) << "a retry with another name is no retry";

  HttpReply dee_page = post_join(form_of(dee) + "&user=dee");
  ASSERT_EQ(dee_page.status, 200) << dee_page.body;
  const std::string dee_token = body_json(redeem(dee, {{"user", "dee"}}))["token"];
  ASSERT_EQ(dee_token.size(), 67u);
  EXPECT_NE(dee_page.body.find(dee_token), std::string::npos);
  HttpReply dee_again = post_join(form_of(dee) + "&user=dee");
  EXPECT_EQ(dee_again.status, 200) << dee_again.body;
  EXPECT_NE(dee_again.body.find(dee_token), std::string::npos);

  // The answer lost: the node is killed once the account is written.
  ASSERT_NO_FATAL_FAILURE(start_node("redemption-written"));
  HttpReply cut = redeem(eve, {{"user", "eve"}});
  EXPECT_EQ(cut.status, 0) << cut.body;
  EXPECT_EQ(node->wait_exit(std::chrono::seconds(60)), -1) << "killed at the crash point";
  ASSERT_NO_FATAL_FAILURE(start_node());
  HttpReply retried = redeem(eve, {{"user", "eve"}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  const std::string eve_token = body_json(retried)["token"];
  EXPECT_EQ(body_json(redeem(eve, {{"user", "eve"}}))["token"], eve_token);
  for (const auto& [user, token] : {std::pair{"cy", cy_token}, std::pair{"dee", dee_token}, std::pair{"eve", eve_token}}) {
    EXPECT_EQ(call("GET", "/api/schema", basic_auth(user, token)).status, 200) << user;
  }
}

}  // namespace
}  // namespace orvel::redemption_retry_node
