// Account names and the names of trusted keys are one namespace, through the
// real orvel-node: a name a key line bears is never issued to an account,
// whichever way the account would be made, and the keys file read is the one
// in force when the request comes; a key line that later takes an existing
// account's name takes its channel from that account's passkeys.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/base64.h"
#include "common/hex.h"
#include "node/platform/api_helpers.h"
#include "oplog/signatures.h"
#include "support/access_stamp.h"
#include "support/es256_passkey.h"
#include "support/op_log_fixture.h"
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

std::set<std::string> keys_of_object(const json& object) {
  std::set<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.insert(it.key());
  return out;
}

using testing::pay_stamp;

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
    start_node();
  }

  // Starts the node on the files as they stand.
  void start_node() {
    node.reset();
    std::vector<std::string> args = {dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file",
                                     dir.file("acl"), "--accounts-file", dir.file("accounts.json"), "--keys-file",
                                     dir.file("keys"), "--passkeys", "--create", "team/app.git"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // Appends a named key line to the file as it stands while the node runs.
  // The node notices the file by its modification time, which must move
  // even when the last write was a moment ago.
  void add_key_line(const std::string& name, const NodeKeyPair& key) {
    const std::filesystem::path path = dir.file("keys");
    const auto before = std::filesystem::last_write_time(path);
    std::string text = testing::read_all(path);
    if (!text.empty() && text.back() != '\n') text += "\n";
    write_file(path, text + name + " " + hex_lower(key.public_key()) + "\n");
    if (std::filesystem::last_write_time(path) <= before) {
      std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
    }
  }

  // The ways an account's name is chosen: an invite naming it, an open seat
  // redeemed through the API or the join form, a granted access request.
  struct EntryPoint {
    const char* what;
    // Tries to make an account named `name`; gives the status and body seen.
    std::function<HttpReply(const std::string& name)> attempt;
  };
  std::vector<EntryPoint> name_entry_points() {
    return {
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
        {"a granted access request",
         [&](const std::string& name) { return redeem(granted_request(), {{"user", name}}); }},
    };
  }

  // Submits `op` on `channel`, signed by `key`, as the operator.
  HttpReply submit_with_key(const NodeKeyPair& key, const std::string& channel, const ViewOp& op) {
    const std::string payload = encode_view_op(op);
    const Witness w = sign_payload(key, channel, payload);
    const json envelope = {{"channel", channel},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return as_root("POST", "/api/submit", envelope.dump());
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
    const testing::PasskeyAssertion a = passkey.assert_challenge(signing.challenge, testing::node_origin(node->port()));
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
  std::vector<std::string> extra_args;
  std::unique_ptr<ServingNode> node;
};

TEST_F(TrustedKeyNamesNode, ANameATrustedKeyBearsIsNeverIssued) {
  const NodeKeyPair late = node_signing_key(std::string(32, '\x09'));
  const std::vector<EntryPoint> cases = name_entry_points();
  // "ops" stands in the keys file from the start; "late" is added while the
  // node runs, and is refused from the next request on.
  add_key_line("late", late);
  for (const std::string name : {"ops", "late"}) {
    for (const EntryPoint& c : cases) {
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

// A name the ACL file grants to is the operator's: wherever a holder picks
// the name, that name is refused and the grants written for it stay with
// nobody; an invite that names it is the operator's word and issues it.
TEST_F(TrustedKeyNamesNode, AnOpenSeatNeverTakesANameTheAclGrantsTo) {
  write_file(dir.file("acl"), "root @node write\nroot * own\ncarol @node write\nbob * own\n");
  ASSERT_NO_FATAL_FAILURE(start_node());
  const std::vector<EntryPoint> cases = name_entry_points();
  for (const std::string name : {"carol", "bob"}) {
    const std::string refusal = "`" + name + "` has lines in this node";
    for (const EntryPoint& c : cases) {
      if (std::string_view(c.what) == "an invite naming it") continue;
      SCOPED_TRACE(std::string(c.what) + " as " + name);
      HttpReply r = c.attempt(name);
      EXPECT_EQ(r.status, std::string_view(c.what) == "the join form" ? 400 : 409);
      EXPECT_NE(r.body.find(refusal), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(listing()["accounts"], json::array());

  // A free name taken at an open seat holds its invite's grants and no more.
  HttpReply dora = redeem(invite({{"grants", {"team/app read"}}}), {{"user", "dora"}});
  ASSERT_EQ(dora.status, 200) << dora.body;
  const Headers as_dora = basic_auth("dora", body_json(dora).value("token", ""));
  EXPECT_EQ(call("GET", "/api/accounts", as_dora).status, 403);
  EXPECT_EQ(call("POST", "/api/accounts/invite", as_dora, R"({"grants":["team/app own"]})").status, 403);

  HttpReply named = redeem(invite({{"user", "carol"}, {"grants", {"team/app read"}}}), json::object());
  ASSERT_EQ(named.status, 200) << named.body;
  const Headers as_carol = basic_auth("carol", body_json(named).value("token", ""));
  EXPECT_EQ(call("GET", "/api/accounts", as_carol).status, 200);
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

// The operator's tooling signs as "ops/agent"; a second repository
// "team/secret" only root reads; redemption may bind an actor key.
class KeyOperatorNamesNode : public TrustedKeyNamesNode {
 protected:
  KeyOperatorNamesNode() {
    keys_text = "ops/agent " + hex_lower(ops.public_key()) + "\n";
    extra_args = {"--create", "team/secret.git", "--invite-binds-keys"};
  }

  HttpReply view_as(const std::string& user, const std::string& token) {
    return call("GET", "/api/view", basic_auth(user, token));
  }
  static ViewOp review_request(const std::string& id, std::vector<std::string> reviewers, const std::string& ref) {
    ViewOp op;
    op.kind = op::RequestReview{id, ContentHash{kCodecGitSha1, std::string(20, '\x2a')}, std::move(reviewers), ref};
    return op;
  }
  static ViewOp approve(const std::string& review, const std::string& reviewer) {
    ViewOp op;
    op.kind = op::PostVerdict{review, reviewer, Verdict::Approve, ""};
    return op;
  }
  static ViewOp comment(const std::string& review, const std::string& author, const std::string& id,
                        const std::string& body) {
    ViewOp op;
    op.kind = op::PostComment{review, id, author, body};
    return op;
  }
};

// Revoking an account takes out the key its redemption bound: an op signed
// with that key is refused whoever carries it, the operator or another
// writer, and still after a restart.
TEST_F(KeyOperatorNamesNode, ARevokedAccountsBoundKeySignsNothingMore) {
  const NodeKeyPair dev_key = node_signing_key(std::string(32, '\x0b'));
  HttpReply dev = redeem(invite({{"user", "dev"}, {"grants", {"team/app write"}}}),
                         {{"actor_key", hex_lower(dev_key.public_key())}});
  ASSERT_EQ(dev.status, 200) << dev.body;
  HttpReply bob = redeem(invite({{"user", "bob"}, {"grants", {"team/app write"}}}), json::object());
  ASSERT_EQ(bob.status, 200) << bob.body;
  const Headers as_bob = basic_auth("bob", body_json(bob).value("token", ""));
  ASSERT_EQ(submit_with_key(ops, "ops/agent", review_request("r1", {"dev/agent"}, "team/app.git:refs/heads/main"))
                .status,
            200);
  HttpReply before = submit_with_key(dev_key, "dev/agent", comment("r1", "dev/agent", "c-before", "bound"));
  ASSERT_EQ(before.status, 200) << before.body;

  HttpReply revoked = as_root("POST", "/api/accounts/revoke", R"({"user":"dev"})");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(testing::read_all(dir.file("keys")), keys_text);

  int n = 0;
  auto refused_through_every_credential = [&]() {
    for (const Headers& who : {basic_auth("root", "op-token"), as_bob}) {
      const ViewOp op = comment("r1", "dev/agent", "c-after-" + std::to_string(++n), "after");
      const std::string payload = encode_view_op(op);
      const Witness w = sign_payload(dev_key, "dev/agent", payload);
      const json envelope = {{"channel", "dev/agent"},
                             {"payload_hex", hex_lower(payload)},
                             {"key_id", w.key_id},
                             {"signature_hex", hex_lower(w.signature)}};
      HttpReply r = call("POST", "/api/submit", who, envelope.dump());
      EXPECT_NE(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("unknown_key"), std::string::npos) << r.body;
    }
  };
  refused_through_every_credential();
  ASSERT_NO_FATAL_FAILURE(start_node());
  refused_through_every_credential();
  EXPECT_EQ(review("r1")["comments"].size(), 1u) << review("r1").dump();
}

// A key's operator part is as much the key's as its whole name: `ops` (of
// "ops/agent", there from the start) and `crew` (of "crew/bot", added while
// the node runs) are refused wherever an account's name is chosen.
TEST_F(KeyOperatorNamesNode, TheOperatorOfATrustedKeyIsNeverIssued) {
  add_key_line("crew/bot", node_signing_key(std::string(32, '\x0c')));
  const std::vector<EntryPoint> cases = name_entry_points();
  const std::map<std::string, std::string> key_of = {{"ops", "ops/agent"}, {"crew", "crew/bot"}};
  for (const auto& [name, key] : key_of) {
    const std::string message = "`" + name + "` is the operator of the trusted key `" + key +
                                "` in this node's keys file; an account of that name could pass for that key's "
                                "operator. Choose another.";
    for (const EntryPoint& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " as " + name);
      HttpReply r = c.attempt(name);
      if (std::string_view(c.what) == "the join form") {
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("<p class=\"lede\">`" + name + "` is the operator of the trusted key `" + key + "`"),
                  std::string::npos)
            << r.body;
      } else {
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, json({{"error", message}}).dump());
      }
    }
  }
  EXPECT_EQ(listing()["accounts"], json::array());
}

// The account "crew" exists before the operator adds the key "crew/bot"; it
// gains nothing from that key. It does not see, through /api/view, a review
// of a repository it cannot read that lists "crew/bot", nor its comments; its
// verdicts are not counted as one operator with the key's. The account "dev",
// whose own actor key redemption bound to "dev/agent", keeps its verdicts,
// and sees a review that lists that channel only where it may read. The node says so on its log
// when it reads the keys file.
TEST_F(KeyOperatorNamesNode, AKeyAddedUnderAnAccountsNameGivesTheAccountNothing) {
  testing::Es256Passkey crew_passkey;
  ASSERT_TRUE(crew_passkey.ok());
  const std::string crew = account_with_passkey("crew", crew_passkey);
  const NodeKeyPair dev_key = node_signing_key(std::string(32, '\x0d'));
  HttpReply dev_redeemed = redeem(invite({{"user", "dev"}, {"grants", {"team/app write"}}}),
                                  {{"actor_key", hex_lower(dev_key.public_key())}});
  ASSERT_EQ(dev_redeemed.status, 200) << dev_redeemed.body;
  const std::string dev = body_json(dev_redeemed).value("token", "");
  ASSERT_EQ(body_json(dev_redeemed)["channel"], "dev/agent");

  // Before the key: crew approves a review of team/app.
  ASSERT_EQ(submit_with_key(ops, "ops/agent",
                            review_request("early", {"crew/bot", "crew"}, "team/app.git:refs/heads/main"))
                .status,
            200);
  HttpReply early = submit_with_passkey("crew", crew, crew_passkey, "cred-crew", approve("early", "crew"));
  ASSERT_EQ(early.status, 200) << early.body;

  const NodeKeyPair bot = node_signing_key(std::string(32, '\x0c'));
  add_key_line("crew/bot", bot);
  ASSERT_EQ(submit_with_key(ops, "ops/agent",
                            review_request("secret", {"crew/bot", "dev/agent"}, "team/secret.git:refs/heads/main"))
                .status,
            200);
  ASSERT_EQ(submit_with_key(bot, "crew/bot", comment("secret", "crew/bot", "c-bot", "the secret plan")).status, 200);

  // The log names the key and the account, once the keys file is read; the
  // key redemption bound for dev is dev's own and is not named.
  EXPECT_TRUE(node->wait_for_text("keys: the operator of `crew/bot` is `crew`, also an account's name; they are "
                                  "kept apart",
                                  std::chrono::seconds(10)))
      << node->err();
  EXPECT_EQ(node->err().find("keys: the operator of `dev/agent`"), std::string::npos) << node->err();

  // What each reads: crew does not see the secret review nor its comment;
  // neither does dev, though its own bound channel is named a reviewer:
  // being named grants nothing without `read` on the repository.
  HttpReply crew_view = view_as("crew", crew);
  ASSERT_EQ(crew_view.status, 200) << crew_view.body;
  EXPECT_FALSE(body_json(crew_view)["reviews"].contains("secret")) << crew_view.body;
  EXPECT_EQ(crew_view.body.find("the secret plan"), std::string::npos);
  HttpReply dev_view = view_as("dev", dev);
  ASSERT_EQ(dev_view.status, 200) << dev_view.body;
  EXPECT_FALSE(body_json(dev_view)["reviews"].contains("secret")) << dev_view.body;

  // The key's verdict on the review crew approved before is refused ...
  HttpReply bot_early = submit_with_key(bot, "crew/bot", approve("early", "crew/bot"));
  EXPECT_EQ(bot_early.status, 400) << bot_early.body;
  EXPECT_EQ(body_json(bot_early)["code"], "channel_not_owned") << bot_early.body;
  // ... and crew's verdicts are refused while the key stands.
  ASSERT_EQ(submit_with_key(ops, "ops/agent",
                            review_request("late", {"crew/bot", "crew", "dev/agent"}, "team/app.git:refs/heads/main"))
                .status,
            200);
  ASSERT_EQ(submit_with_key(bot, "crew/bot", approve("late", "crew/bot")).status, 200);
  HttpReply crew_late = submit_with_passkey("crew", crew, crew_passkey, "cred-crew", approve("late", "crew"));
  EXPECT_EQ(crew_late.status, 400) << crew_late.body;
  EXPECT_EQ(body_json(crew_late)["code"], "channel_not_owned") << crew_late.body;
  EXPECT_NE(body_json(crew_late).value("error", "").find("the trusted key `crew/bot` is not this account's"),
            std::string::npos)
      << crew_late.body;
  // dev's own key is not kept apart from dev.
  HttpReply dev_late = submit_with_key(dev_key, "dev/agent", approve("late", "dev/agent"));
  EXPECT_EQ(dev_late.status, 200) << dev_late.body;

  // No review holds verdicts of both crew and crew/bot: each weight counts
  // one signer per operator it names.
  const json early_review = review("early");
  EXPECT_EQ(keys_of_object(early_review["verdicts"]), (std::set<std::string>{"crew"})) << early_review.dump();
  EXPECT_EQ(early_review["approval_weight"], 1);
  const json late_review = review("late");
  EXPECT_EQ(keys_of_object(late_review["verdicts"]), (std::set<std::string>{"crew/bot", "dev/agent"}))
      << late_review.dump();
  EXPECT_EQ(late_review["approval_weight"], 2);

  // A node started on these files says the same as it starts.
  start_node();
  EXPECT_NE(node->err().find("keys: the operator of `crew/bot` is `crew`, also an account's name; they are kept "
                             "apart"),
            std::string::npos)
      << node->err();
  EXPECT_EQ(node->err().find("keys: the operator of `dev/agent`"), std::string::npos) << node->err();
}

// The account "crew", whose own actor key redemption bound to "crew/agent",
// owes the reviews that list that channel: /reviews shows the one waiting on
// it, as /api/reviews does, and drops it once the channel has answered; a
// review of a repository crew cannot read stays off the page.
TEST_F(KeyOperatorNamesNode, TheReviewsPageCountsTheChannelBoundAtRedemption) {
  const NodeKeyPair crew_key = node_signing_key(std::string(32, '\x0e'));
  HttpReply redeemed = redeem(invite({{"user", "crew"}, {"grants", {"team/app read"}}}),
                              {{"actor_key", hex_lower(crew_key.public_key())}});
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  const std::string crew = body_json(redeemed).value("token", "");
  ASSERT_EQ(body_json(redeemed)["channel"], "crew/agent");
  for (const auto& [id, ref] : std::vector<std::pair<std::string, std::string>>{
           {"owed-here", "team/app.git:refs/heads/main"},
           {"answered", "team/app.git:refs/heads/main"},
           {"unreadable", "team/secret.git:refs/heads/main"}}) {
    ASSERT_EQ(submit_with_key(ops, "ops/agent", review_request(id, {"crew/agent"}, ref)).status, 200) << id;
  }
  ASSERT_EQ(submit_with_key(crew_key, "crew/agent", approve("answered", "crew/agent")).status, 200);

  const HttpReply api = call("GET", "/api/reviews?reviewer=crew/agent", basic_auth("crew", crew));
  ASSERT_EQ(api.status, 200) << api.body;
  EXPECT_TRUE(body_json(api)["pending"].contains("owed-here")) << api.body;

  const HttpReply page = call("GET", "/reviews", basic_auth("crew", crew));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("1 review waiting on you"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/r/team/app/review/owed-here\""), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("Nothing is waiting on you"), std::string::npos);
  EXPECT_EQ(page.body.find("/review/answered"), std::string::npos);
  EXPECT_EQ(page.body.find("/review/unreadable"), std::string::npos);
}

}  // namespace
}  // namespace orvel
