// Account names and the names of trusted keys are one namespace, through the
// real orvel-node: a name a key line bears is never issued to an account,
// whichever way the account would be made, and the keys file read is the one
// in force when the request comes; a key line that later takes an existing
// account's name takes its channel from that account's passkeys.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "common/base64.h"
#include "common/hex.h"
#include "node/platform/api_helpers.h"
#include "oplog/signatures.h"
#include "support/es256_passkey.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using testing::basic_auth;
using nlohmann::json;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::pair<std::string, std::string> split_credential(const std::string& credential) {
  size_t colon = credential.find(':');
  return {credential.substr(0, colon), credential.substr(colon + 1)};
}

json body_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// A proof-of-work nonce: SHA-256 of "{challenge}:{nonce}" starting with 18 zero bits.
std::string pay_stamp(const std::string& challenge) {
  for (uint64_t n = 0;; ++n) {
    const std::string nonce = std::to_string(n);
    const std::string input = challenge + ":" + nonce;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    if (digest[0] == 0 && digest[1] == 0 && digest[2] < 0x40) return nonce;
  }
}

std::string refusal_of(std::string_view name) {
  return json{{"error", "`" + std::string(name) +
                            "` is the name of a trusted key in this node's keys file; an account of that name "
                            "could pass for that key. Choose another."}}
      .dump();
}

// The operator "root" (an @node write grant, owner of everything), the
// trusted key "ops" of the operator's tooling, accounts and passkeys on.
class TrustedKeyNamesNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\nroot * own\n");
    write_file(dir.file("keys"), keys_text);
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file",
                                 dir.file("acl"), "--accounts-file", dir.file("accounts.json"), "--keys-file",
                                 dir.file("keys"), "--passkeys", "--create", "team/app.git"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // Appends a named key line while the node runs.
  void add_key_line(const std::string& name, const NodeKeyPair& key) {
    keys_text += name + " " + hex_lower(key.public_key()) + "\n";
    write_file(dir.file("keys"), keys_text);
  }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, headers, body);
  }
  HttpReply as_root(const std::string& method, const std::string& target, const std::string& body = {}) {
    return call(method, target, basic_auth("root", "op-token"), body);
  }
  std::string invite(const json& body) {
    HttpReply r = as_root("POST", "/api/accounts/invite", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r).value("invite", "");
  }
  HttpReply redeem(const std::string& credential, const json& body) {
    auto [id, secret] = split_credential(credential);
    return call("POST", "/api/accounts/redeem", basic_auth(id, secret), body.dump());
  }
  // An access request paid with a stamp and granted: its credential.
  std::string granted_request() {
    const std::string challenge = body_json(call("POST", "/api/access/challenge", {}))["challenge"];
    const json ask = {{"challenge", challenge}, {"nonce", pay_stamp(challenge)}, {"display_name", "Asker"}};
    HttpReply asked = call("POST", "/api/access", {}, ask.dump());
    EXPECT_EQ(asked.status, 200) << asked.body;
    const std::string credential = body_json(asked).value("request", "");
    const json grant = {{"request_id", split_credential(credential).first}, {"grants", {"team/app read"}}};
    EXPECT_EQ(as_root("POST", "/api/accounts/request/grant", grant.dump()).status, 200);
    return credential;
  }
  json listing() { return body_json(as_root("GET", "/api/accounts")); }

  // Submits `op` on the account's own channel, signed by its passkey.
  HttpReply submit_with_passkey(const std::string& user, const std::string& token,
                                const testing::Es256Passkey& passkey, const std::string& credential_id,
                                const ViewOp& op) {
    const SigningRequest signing = signing_request_for_op(user, op);
    const testing::PasskeyAssertion a = passkey.assert_challenge(signing.challenge);
    const json envelope = {{"channel", user},
                           {"payload_hex", signing.payload_hex},
                           {"key_id", credential_id},
                           {"scheme", 2},
                           {"signature_hex", hex_lower(a.signature)},
                           {"authenticator_data_hex", hex_lower(a.authenticator_data)},
                           {"client_data_json_hex", hex_lower(a.client_data_json)}};
    return call("POST", "/api/submit", basic_auth(user, token), envelope.dump());
  }
  // An account with a token and one enrolled passkey; gives the token.
  std::string account_with_passkey(const std::string& user, const testing::Es256Passkey& passkey) {
    HttpReply redeemed = redeem(invite({{"user", user}, {"grants", {"team/app write"}}}), json::object());
    const std::string token = body_json(redeemed).value("token", "");
    EXPECT_FALSE(token.empty()) << redeemed.body;
    const json enrol = {{"credential_id", "cred-" + user}, {"public_key", base64url_encode(passkey.spki())}};
    HttpReply enrolled = call("POST", "/api/accounts/passkey", basic_auth(user, token), enrol.dump());
    EXPECT_EQ(enrolled.status, 200) << enrolled.body;
    return token;
  }
  json review(const std::string& id) {
    return body_json(as_root("GET", "/api/view"))["reviews"][id];
  }

  ScratchDir dir;
  NodeKeyPair ops = node_signing_key(std::string(32, '\x07'));
  std::string keys_text = "ops " + hex_lower(ops.public_key()) + "\n";
  std::unique_ptr<ServingNode> node;
};

TEST_F(TrustedKeyNamesNode, ANameATrustedKeyBearsIsNeverIssued) {
  const NodeKeyPair late = node_signing_key(std::string(32, '\x09'));
  struct Case {
    const char* what;
    // Tries to make an account named `name`; gives the status and body seen.
    std::function<HttpReply(const std::string& name)> attempt;
  } cases[] = {
      {"an invite naming it",
       [&](const std::string& name) {
         return as_root("POST", "/api/accounts/invite", json{{"user", name}, {"grants", {"team/app read"}}}.dump());
       }},
      {"redeeming an open seat",
       [&](const std::string& name) { return redeem(invite({{"grants", {"team/app read"}}}), {{"user", name}}); }},
      {"the join form",
       [&](const std::string& name) {
         auto [id, secret] = split_credential(invite({{"grants", {"team/app read"}}}));
         return call("POST", "/join", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "i=" + id + "&k=" + secret + "&user=" + name);
       }},
      {"a granted access request", [&](const std::string& name) { return redeem(granted_request(), {{"user", name}}); }},
  };
  // "ops" stands in the keys file from the start; "late" is added while the
  // node runs, and is refused from the next request on.
  add_key_line("late", late);
  for (const std::string name : {"ops", "late"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " as " + name);
      HttpReply r = c.attempt(name);
      if (std::string_view(c.what) == "the join form") {
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("<p class=\"lede\">`" + name + "` is the name of a trusted key in this node"),
                  std::string::npos)
            << r.body;
      } else {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, refusal_of(name));
      }
    }
  }
  // Nothing was made, and every invite is still there to be redeemed under
  // another name.
  const json after = listing();
  EXPECT_EQ(after["accounts"], json::array());
  ASSERT_EQ(after["invites"].size(), 6u) << after.dump();
  HttpReply ordinary = redeem(granted_request(), {{"user", "ada"}});
  ASSERT_EQ(ordinary.status, 200) << ordinary.body;
  EXPECT_EQ(body_json(ordinary)["user"], "ada");
}

// "carol" enrols a passkey while no key bears her name; once the operator
// names a key "carol", her passkey's ops on channel "carol" are refused with
// channel_not_owned, and ada's passkey is unaffected.
TEST_F(TrustedKeyNamesNode, AKeyNamedAfterAnAccountTakesTheChannelFromItsPasskeys) {
  testing::Es256Passkey carol_passkey, ada_passkey;
  ASSERT_TRUE(carol_passkey.ok() && ada_passkey.ok());
  const std::string carol = account_with_passkey("carol", carol_passkey);
  const std::string ada = account_with_passkey("ada", ada_passkey);

  ViewOp request;
  request.kind = op::RequestReview{"rev-1", ContentHash{kCodecGitSha1, std::string(20, '\x2a')}, {"carol", "ada"},
                                   std::string("team/app.git:refs/heads/main")};
  const std::string payload = encode_view_op(request);
  const Witness w = sign_payload(ops, "ops", payload);
  const json envelope = {{"channel", "ops"},
                         {"payload_hex", hex_lower(payload)},
                         {"key_id", w.key_id},
                         {"signature_hex", hex_lower(w.signature)}};
  ASSERT_EQ(as_root("POST", "/api/submit", envelope.dump()).status, 200);

  auto comment = [](const std::string& author, const std::string& id) {
    ViewOp op;
    op.kind = op::PostComment{"rev-1", id, author, "looks fine"};
    return op;
  };
  auto approve = [](const std::string& reviewer) {
    ViewOp op;
    op.kind = op::PostVerdict{"rev-1", reviewer, Verdict::Approve, ""};
    return op;
  };
  HttpReply before = submit_with_passkey("carol", carol, carol_passkey, "cred-carol", comment("carol", "c-1"));
  ASSERT_EQ(before.status, 200) << before.body;

  add_key_line("carol", node_signing_key(std::string(32, '\x0b')));
  for (const ViewOp& op : {approve("carol"), comment("carol", "c-2")}) {
    HttpReply refused = submit_with_passkey("carol", carol, carol_passkey, "cred-carol", op);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              json({{"actual", "a passkey of the account carol"},
                    {"code", "channel_not_owned"},
                    {"error", "the channel `carol` belongs to a trusted key in this node's keys file; a passkey of "
                              "the account of that name cannot sign on it"},
                    {"expected", "a signature by the trusted key named carol"},
                    {"next", "ask the operator to rename that key line in the trusted-keys file, or to retire this "
                             "account: a name is held by one signer, a key or an account, never both"}})
                  .dump());
  }
  HttpReply ordinary = submit_with_passkey("ada", ada, ada_passkey, "cred-ada", approve("ada"));
  ASSERT_EQ(ordinary.status, 200) << ordinary.body;

  json landed = review("rev-1");
  EXPECT_EQ(landed["comments"].size(), 1u) << landed.dump();
  EXPECT_TRUE(landed["verdicts"].contains("ada")) << landed.dump();
  EXPECT_FALSE(landed["verdicts"].contains("carol")) << landed.dump();
  EXPECT_EQ(landed["approval_weight"], 1);
}

}  // namespace
}  // namespace orvel
