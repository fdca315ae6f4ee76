// POST /api/prepare: the reply's shape and the op it prepares, its refusals as
// the real orvel-node answers them over HTTP, and a prepared comment that,
// signed by a passkey and submitted on the user's channel, lands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/api/browser_prepare.h"
#include "node/platform/api_helpers.h"
#include "oplog/signatures.h"
#include "support/es256_passkey.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_decode.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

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

// Repeats whole pieces, so a multi-byte character passed as `piece` is not cut in the middle; zero
// times gives an empty string.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The reply carries the op it describes: the payload decodes to a PostComment
// by the user with the trimmed texts and the reply's comment id, and the
// challenge is the signing request of exactly that payload on the channel.
TEST(BrowserPrepare, ReplyDescribesTheUnsignedCommentOp) {
  // Kind, id and body each carry white space around them, so that the later comparison with the
  // trimmed op shows that all three are trimmed.
  const ApiReply reply = prepare_comment_reply("ada", R"({"kind":" comment ","id":" rev-1 ","body":"  Looks good.\n"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = json::parse(reply.body);
  // nlohmann::json keeps object members sorted by key, so this loop checks which members exist,
  // not the order in which the reply wrote them.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "channel", "comment", "payload_hex"}));
  // Looks at the raw text instead: the 14 characters run from the opening brace to the quote that
  // starts the challenge, so this member comes first and no white space precedes it.
  EXPECT_EQ(reply.body.substr(0, 14), "{\"challenge\":\"");
  EXPECT_EQ(body["channel"], "ada");
  const std::string comment = body["comment"];
  // 67 characters are the three of the "1e-" prefix plus 64 lower-case hex digits, which the
  // search from position 3 checks.
  ASSERT_EQ(comment.size(), 67u);
  EXPECT_EQ(comment.substr(0, 3), "1e-");
  EXPECT_EQ(comment.find_first_not_of("0123456789abcdef", 3), std::string::npos);

  // The comment id differs from call to call, so the expected op borrows it from the reply. The
  // other fields are written out by hand, and the signing request computed from them must match
  // the reply's payload and challenge exactly.
  ViewOp expected;
  expected.kind = op::PostComment{"rev-1", comment, "ada", "Looks good."};
  const SigningRequest signing = signing_request_for_op("ada", expected);
  EXPECT_EQ(body["payload_hex"], signing.payload_hex);
  EXPECT_EQ(body["challenge"], signing.challenge);
  // The way back: the hex is decoded and read as an op, so the payload is shown to be readable and
  // not merely equal to what the same encoder produced.
  std::optional<std::string> payload = hex_decode(body["payload_hex"].get<std::string>());
  ASSERT_TRUE(payload);
  Result<ViewOp, ViewError> decoded = decode_view_op(*payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, expected);
  EXPECT_FALSE(decoded->scope);
  EXPECT_FALSE(decoded->provenance);
  EXPECT_TRUE(decoded->depends.empty());

  // Two prepares of the same text name two comments.
  const json again = json::parse(prepare_comment_reply("ada", R"({"kind":"comment","id":"rev-1","body":"Looks good."})").body);
  // The trimmed text is the same as before, so the new comment id alone changes the payload, and
  // with it the challenge derived from the payload.
  EXPECT_NE(again["comment"], body["comment"]);
  EXPECT_NE(again["payload_hex"], body["payload_hex"]);
  EXPECT_NE(again["challenge"], body["challenge"]);
}

// The length rule counts characters, not bytes: 4096 three-byte characters
// pass, 4097 do not.
TEST(BrowserPrepare, CommentLengthIsCountedInCharacters) {
  // This character takes three bytes, so 4096 of them are 12288 bytes. A limit that counted bytes
  // would refuse this text.
  const std::string at_limit = repeat("\xE2\x82\xAC", kMaxBrowserCommentChars);
  EXPECT_EQ(prepare_comment_reply("ada", json{{"kind", "comment"}, {"id", "r"}, {"body", at_limit}}.dump()).status,
            200);
  const ApiReply over =
      prepare_comment_reply("ada", json{{"kind", "comment"}, {"id", "r"}, {"body", at_limit + "x"}}.dump());
  // One ASCII letter more makes 4097 characters, the smallest excess.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"a comment is at most 4096 characters"})");
  // White space around the text does not count.
  EXPECT_EQ(
      prepare_comment_reply("ada", json{{"kind", "comment"}, {"id", "r"}, {"body", " " + at_limit + "\n"}}.dump())
          .status,
      200);
}

// A node with an op log, an ACL, accounts and passkeys; "ada" is an account
// with a passkey enrolled, and the review "rev-1" on team/app is open.
class PrepareNode : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "op-token";

  // Brings up the node and then the state the tests rely on, in an order that matters: the files
  // exist before the process reads them, the invite gives the credential for redeeming, redeeming
  // gives the token, and the token authorises the passkey enrolment. An ASSERT here leaves only
  // this function, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void start(const std::vector<std::string>& extra = {}) {
    write_file(dir.file("auth"), std::string("root:") + kRoot + "\n");
    write_file(dir.file("acl"), "root @node write\nroot * own\n");
    // Only the agent's key is listed in the file; ada's passkey is added later through the
    // accounts API.
    write_file(dir.file("keys"), "ops/agent " + hex_lower(agent.public_key()) + "\n");
    // The 8192-byte body limit sits between two refusals: a comment of 4097 letters still fits and
    // reaches the length rule, while a body of 8193 spaces is stopped for its size.
    std::vector<std::string> args = {dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file",
                                     dir.file("acl"), "--accounts-file", dir.file("accounts.json"), "--keys-file",
                                     dir.file("keys"), "--passkeys", "--create", "team/app.git",
                                     "--api-body-limit", "8192"};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();

    const json invite = {{"user", "ada"}, {"grants", {"team/app write"}}};
    HttpReply issued = call("POST", "/api/accounts/invite", basic_auth("root", kRoot), invite.dump());
    // If the reply has no `invite` member, the credential is empty, the colon is not found and the
    // assertion below prints what the node answered.
    const std::string credential = json::parse(issued.body).value("invite", "");
    const size_t colon = credential.find(':');
    ASSERT_NE(colon, std::string::npos) << issued.body;
    // The two halves of the invite, split at its first colon, serve as Basic user and password for
    // this one call. The token in the answer is ada's password from here on.
    HttpReply redeemed = call("POST", "/api/accounts/redeem",
                              basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
    token = json::parse(redeemed.body).value("token", "");
    ASSERT_FALSE(token.empty()) << redeemed.body;
    // The credential id chosen here is the `key_id` that passkey envelopes must name later.
    const json enrol = {{"credential_id", "cred-ada"}, {"public_key", base64url_encode(passkey.spki())}};
    HttpReply enrolled = call("POST", "/api/accounts/passkey", basic_auth("ada", token), enrol.dump());
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;

    // Opens the review that the comments refer to. The commit id is 20 bytes long, the length of a
    // SHA-1.
    ViewOp review;
    review.kind = op::RequestReview{"rev-1", ContentHash{kCodecGitSha1, std::string(20, '\x2a')}, {"ada"},
                                    std::string("team/app.git:refs/heads/main")};
    const std::string payload = encode_view_op(review);
    const Witness w = sign_payload(agent, "ops/agent", payload);
    const json envelope = {{"channel", "ops/agent"},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    // The op is signed by the agent but sent with root's credentials: the HTTP user and the signer
    // of an op are separate identities.
    HttpReply opened = call("POST", "/api/submit", basic_auth("root", kRoot), envelope.dump());
    ASSERT_EQ(opened.status, 200) << opened.body;
  }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, headers, body);
  }
  // Reads as root, so the result does not depend on ada's grants. Parsing without exceptions turns
  // a bad body into a discarded value.
  json view() { return json::parse(call("GET", "/api/view", basic_auth("root", kRoot)).body, nullptr, false); }
  // Sends as ada, so start() must have filled `token` first. The method can be changed for the row
  // that tries GET.
  HttpReply prepare(const std::string& body, const std::string& method = "POST") {
    return call(method, "/api/prepare", basic_auth("ada", token), body);
  }

  // Members are destroyed in reverse order, so the node object goes before the scratch directory
  // that holds its files.
  ScratchDir dir;
  NodeKeyPair agent = node_signing_key(std::string(32, '\x07'));
  testing::Es256Passkey passkey;
  std::unique_ptr<ServingNode> node;
  std::string token;
};

TEST_F(PrepareNode, RefusalsAnswerTheirStatusAndBodyAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The kind is judged before the other fields: the array row has neither a kind nor an id, and is
  // answered with this text.
  const std::string kind_body = R"({"error":"`kind` must be \"comment\"; a verdict is prepared in the page"})";
  const std::string fields_body = R"({"error":"`id` (the review) and `body` (the comment) are required"})";
  struct Case {
    const char* what;
    std::string method;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "POST", "kind=comment", 400, R"({"error":"body must be JSON"})"},
      {"empty body", "POST", "", 400, R"({"error":"body must be JSON"})"},
      {"not an object", "POST", R"(["comment"])", 400, kind_body},
      {"no kind", "POST", R"({"id":"rev-1","body":"x"})", 400, kind_body},
      {"kind not a string", "POST", R"({"kind":1,"id":"rev-1","body":"x"})", 400, kind_body},
      {"a verdict", "POST", R"({"kind":"verdict","id":"rev-1","body":"x"})", 400, kind_body},
      {"capitalised kind", "POST", R"({"kind":"Comment","id":"rev-1","body":"x"})", 400, kind_body},
      {"no id", "POST", R"({"kind":"comment","body":"x"})", 400, fields_body},
      {"blank id", "POST", R"({"kind":"comment","id":" \t ","body":"x"})", 400, fields_body},
      {"id not a string", "POST", R"({"kind":"comment","id":7,"body":"x"})", 400, fields_body},
      {"blank body", "POST", R"({"kind":"comment","id":"rev-1","body":"\n  "})", 400, fields_body},
      {"too long", "POST", json{{"kind", "comment"}, {"id", "rev-1"}, {"body", std::string(4097, 'a')}}.dump(), 400,
       R"({"error":"a comment is at most 4096 characters"})"},
      {"over the body limit", "POST", std::string(8193, ' '), 413,
       R"({"error":"request body too large","limit_bytes":8192,"actual_bytes":8193})"},
      {"GET with an ACL", "GET", R"({"kind":"comment","id":"rev-1","body":"x"})", 404,
       R"({"error":"no such endpoint"})"},
  };
  // Taken before the first refusal and compared after the last, so a single entry added to the log
  // by one of them would show.
  const uint64_t next_seq = view()["log"]["next_seq"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = prepare(c.body, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The expected text lists the members in another order than the node may write them, so this
    // one is compared as parsed JSON, where order does not count.
    if (c.status == 413) {
      EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(c.reply)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // A caller without credentials never reaches the endpoint.
  EXPECT_EQ(call("POST", "/api/prepare", {}, R"({"kind":"comment","id":"rev-1","body":"x"})").status, 401);
  EXPECT_EQ(view()["log"]["next_seq"], next_seq);
}

TEST_F(PrepareNode, PreparedCommentSignedByThePasskeyLands) {
  ASSERT_NO_FATAL_FAILURE(start());
  HttpReply prepared = prepare(R"({"kind":"comment","id":"rev-1","body":" Ship it. "})");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const json reply = json::parse(prepared.body);
  EXPECT_EQ(reply["channel"], "ada");

  // The origin includes the port, which is known only once the node runs.
  const testing::PasskeyAssertion a = passkey.assert_challenge(reply["challenge"].get<std::string>(), testing::node_origin(node->port()));
  // The payload goes back exactly as prepared, because the challenge was derived from those bytes.
  // A WebAuthn signature covers the authenticator data and a hash of the client data, so both
  // travel with it.
  const json envelope = {{"channel", reply["channel"]},
                         {"payload_hex", reply["payload_hex"]},
                         {"key_id", "cred-ada"},
                         {"scheme", 2},
                         {"signature_hex", hex_lower(a.signature)},
                         {"authenticator_data_hex", hex_lower(a.authenticator_data)},
                         {"client_data_json_hex", hex_lower(a.client_data_json)}};
  HttpReply submitted = call("POST", "/api/submit", basic_auth("ada", token), envelope.dump());
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const json comments = view()["reviews"]["rev-1"]["comments"];
  // Stops here on a wrong count, since the lines below index the first comment.
  ASSERT_EQ(comments.size(), 1u) << comments.dump();
  EXPECT_EQ(comments[0]["author"], "ada");
  EXPECT_EQ(comments[0]["body"], "Ship it.");

  // The same challenge signed for another payload is refused.
  HttpReply other = prepare(R"({"kind":"comment","id":"rev-1","body":"again"})");
  // Everything but the payload stays as in the envelope that landed. The new payload is itself a
  // properly prepared one, so the refusal comes from its mismatch with the signed challenge.
  json forged = envelope;
  forged["payload_hex"] = json::parse(other.body)["payload_hex"];
  EXPECT_NE(call("POST", "/api/submit", basic_auth("ada", token), forged.dump()).status, 200);
}

// A comment signs only with an assertion made on the node's own pages for
// its own relying party: each faulty one below, by the enrolled key over the
// prepared challenge, is refused and lands nothing, through /api/submit and
// /api/submit-batch; so is one over a sign-in challenge. The right one beside
// them lands.
TEST_F(PrepareNode, OnlyAnAssertionMadeForThisNodeSignsAnOp) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string origin = testing::node_origin(node->port());
  const uint64_t next_seq = view()["log"]["next_seq"];
  int n = 0;
  // Takes the assertion and the prepared reply separately, so that a signature over one challenge
  // can be paired with the payload of another.
  auto envelope_for = [&](const testing::PasskeyAssertion& a, const json& prepared) {
    return json{{"channel", prepared["channel"]},
                {"payload_hex", prepared["payload_hex"]},
                {"key_id", "cred-ada"},
                {"scheme", 2},
                {"signature_hex", hex_lower(a.signature)},
                {"authenticator_data_hex", hex_lower(a.authenticator_data)},
                {"client_data_json_hex", hex_lower(a.client_data_json)}};
  };
  // Numbers the comment texts c1, c2 and so on, so each attempt has its own payload and challenge.
  auto fresh = [&] {
    return json::parse(prepare(json{{"kind", "comment"}, {"id", "rev-1"}, {"body", "c" + std::to_string(++n)}}.dump()).body);
  };
  for (const testing::AssertionFaultCase& c : testing::kAssertionFaults) {
    const json prepared = fresh();
    const json envelope = envelope_for(passkey.assert_with_fault(prepared["challenge"].get<std::string>(), origin, c.fault), prepared);
    HttpReply one = call("POST", "/api/submit", basic_auth("ada", token), envelope.dump());
    EXPECT_EQ(one.status, 400) << c.what << ": " << one.body;
    EXPECT_EQ(json::parse(one.body, nullptr, false).value("code", ""), "bad_signature") << c.what << ": " << one.body;
    // The inner braces build an array of one op.
    HttpReply batch = call("POST", "/api/submit-batch", basic_auth("ada", token), json{{"ops", {envelope}}}.dump());
    // The default of -1 keeps an error reply without an `accepted` count from passing as a batch
    // that accepted nothing.
    EXPECT_EQ(json::parse(batch.body, nullptr, false).value("accepted", -1), 0) << c.what << ": " << batch.body;
  }
  {
    // The assertion of a sign-in: the challenge the node issued for that ceremony.
    const json prepared = fresh();
    // The node issued this challenge itself and the passkey signs it correctly for the right
    // origin; what is wrong is that it does not belong to the prepared payload.
    const std::string signin = json::parse(call("POST", "/api/signin/challenge", {}).body)["challenge"];
    HttpReply crossed = call("POST", "/api/submit", basic_auth("ada", token),
                             envelope_for(passkey.assert_challenge(signin, origin), prepared).dump());
    EXPECT_EQ(crossed.status, 400) << crossed.body;
  }
  EXPECT_EQ(view()["log"]["next_seq"], next_seq);
  // A JSON null counts as empty too, so this holds whether the view gives an empty list or leaves
  // the member out.
  EXPECT_TRUE(view()["reviews"]["rev-1"]["comments"].empty());

  const json prepared = fresh();
  // Built by the same helper with the same key and sent to the same batch endpoint, so the
  // refusals above are due to the faulty assertions and not to the shape of the envelope.
  const json right = envelope_for(passkey.assert_challenge(prepared["challenge"].get<std::string>(), origin), prepared);
  HttpReply landed = call("POST", "/api/submit-batch", basic_auth("ada", token), json{{"ops", {right}}}.dump());
  EXPECT_EQ(json::parse(landed.body, nullptr, false).value("accepted", -1), 1) << landed.body;
  EXPECT_EQ(view()["reviews"]["rev-1"]["comments"].size(), 1u);
}

// Without an ACL every method is handled as a POST; with browser writes off
// the router refuses before the endpoint reads anything.
TEST(BrowserPrepareNode, MethodRuleWithoutAnAclAndTheReadOnlyBrowserRefusal) {
  // The nodes below share this directory and run one after another; each block's end destroys its
  // node before the next one starts.
  ScratchDir dir;
  const NodeKeyPair agent = node_signing_key(std::string(32, '\x07'));
  write_file(dir.file("auth"), "ann:secret\n");
  write_file(dir.file("keys"), "ops/agent " + hex_lower(agent.public_key()) + "\n");
  const std::string body = R"({"kind":"comment","id":"rev-1","body":"hello"})";
  {
    ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--keys-file", dir.file("keys")},
                     dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    // The query string does not keep the request from the endpoint. No review was opened on this
    // node, so the 200 also shows that preparing does not require the named review to exist.
    HttpReply got = http_request(node.port(), "GET", "/api/prepare?x=1", basic_auth("ann", "secret"), body);
    EXPECT_EQ(got.status, 200) << got.body;
    // The channel is the name of the authenticated user.
    EXPECT_EQ(json::parse(got.body, nullptr, false).value("channel", ""), "ann");
  }
  {
    ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--keys-file", dir.file("keys"),
                      "--read-only-browser"},
                     dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    // Credentials and body are the ones that succeeded above, so the added flag is what turns the
    // answer into a 403.
    HttpReply refused = http_request(node.port(), "POST", "/api/prepare", basic_auth("ann", "secret"), body);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"browser writes are disabled; use the signed CLI"})");
  }
  {
    // A node without an op log has nothing to submit a prepared op to.
    ServingNode node({dir.file("repos"), "0", "--auth-file", dir.file("auth")}, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    HttpReply refused = http_request(node.port(), "POST", "/api/prepare", basic_auth("ann", "secret"), body);
    // Without a keys file the platform is not running, and valid credentials do not change that:
    // the answer is 503 rather than a refusal of the caller.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"platform API not enabled"})");
  }
}

}  // namespace
}  // namespace orvel
