// The platform API through the real orvel-node on loopback: submit and
// resubmit, each refusal with its status and body, a full batch, the log,
// and the grant checks of a node with an ACL.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using nlohmann::json;
using testing::commit_id;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::view_op;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A client as orvel-cli would be: its own Ed25519 key, ops signed over the
// signed digest of (channel, payload).
struct Client {
  Signer key;
  std::string channel;
  std::vector<ContentHash> commits;  // objects team/app.git holds, one for each n

  json envelope(const ViewOp& op) const { return signed_raw(encode_view_op(op)); }
  json signed_raw(const std::string& payload) const {
    Witness w = key.sign(channel, payload);
    return {{"channel", channel},
            {"payload_hex", hex_lower(payload)},
            {"key_id", w.key_id},
            {"signature_hex", hex_lower(w.signature)}};
  }
  // Moves `ref` of team/app from object n-1 (none for 0) to object n.
  json ref_move(unsigned n, const std::string& ref = "refs/heads/main") const {
    std::optional<ContentHash> prev;
    if (n > 0) prev = commits.at(n - 1);
    return envelope(view_op(op::SetRef{"team/app.git:" + ref, commits.at(n), prev}));
  }
};

class ApiNode : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    write_file(dir.file("keys"), "ops/agent " + agent.key.public_hex() + "\n");
    // A repository the node serves, holding what the ops name.
    agent.commits = testing::stock_objects(dir.file("repos") + "/team/app.git", 300);
    std::vector<std::string> args = {dir.file("repos"), "0", "--keys-file", dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }
  HttpReply post(const std::string& target, const std::string& body, const Headers& headers = {}) {
    return http_request(node->port(), "POST", target, headers, body);
  }
  HttpReply get(const std::string& target, const Headers& headers = {}) {
    return http_request(node->port(), "GET", target, headers);
  }

  ScratchDir dir;
  Client agent{Signer(2), "ops/agent", {}};
  std::unique_ptr<ServingNode> node;
};

TEST_F(ApiNode, SubmitLandsAndAResubmissionNamesTheEarlierEntry) {
  start();
  const json envelope = agent.ref_move(0);
  HttpReply first = post("/api/submit", envelope.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const json landed = json::parse(first.body);
  EXPECT_EQ(landed["seq"], 0);
  EXPECT_EQ(landed.size(), 2u) << first.body;

  HttpReply again = post("/api/submit", envelope.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body), (json{{"already_applied", true}, {"hash", landed["hash"]}, {"seq", 0}}));

  ASSERT_EQ(post("/api/submit", agent.ref_move(1).dump()).status, 200);
  HttpReply log = get("/api/log?from=1");
  ASSERT_EQ(log.status, 200) << log.body;
  const json page = json::parse(log.body);
  EXPECT_EQ(page["source"], "window");
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["parent"], landed["hash"]);
  EXPECT_EQ(page["entries"][0]["payload_hex"], agent.ref_move(1)["payload_hex"]);
}

TEST_F(ApiNode, EachRefusalHasItsStatusAndBody) {
  start({"--api-body-limit", "8192", "--batch-limit", "3"});
  ASSERT_EQ(post("/api/submit", agent.ref_move(0).dump()).status, 200);
  Client stranger{Signer(9), "ops/agent", agent.commits};
  json forged = agent.ref_move(1);
  forged["signature_hex"] = hex_lower(std::string(64, '\x07'));
  const json op = agent.ref_move(1);
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    std::string code;  // of a refusal body; empty: compare `exact`
    std::string exact;
  };
  const Case cases[] = {
      {"not JSON", "POST", "/api/submit", "{", 400, "malformed_request", ""},
      {"no channel", "POST", "/api/submit", R"({"payload_hex":"00"})", 400, "unclassified", ""},
      {"odd hex", "POST", "/api/submit", R"({"channel":"c","payload_hex":"0","key_id":"k","signature_hex":""})", 400,
       "unclassified", ""},
      {"unknown key", "POST", "/api/submit", stranger.ref_move(1).dump(), 400, "unknown_key", ""},
      {"bad signature", "POST", "/api/submit", forged.dump(), 400, "bad_signature", ""},
      {"payload not an op", "POST", "/api/submit", agent.signed_raw("{}").dump(), 400, "malformed_op", ""},
      {"stale head", "POST", "/api/submit", agent.ref_move(7).dump(), 400, "stale_head", ""},
      {"no such endpoint", "POST", "/api/submit/", "{}", 404, "", R"({"error":"no such endpoint"})"},
      {"GET of submit", "GET", "/api/submit", "", 404, "", R"({"error":"no such endpoint"})"},
      {"too large", "POST", "/api/submit", std::string(9000, ' '), 413, "",
       R"({"actual_bytes":9000,"error":"request body too large","limit_bytes":8192})"},
      {"batch without ops", "POST", "/api/submit-batch", "{}", 400, "", R"({"error":"need ops array"})"},
      {"batch over the limit", "POST", "/api/submit-batch",
       json{{"ops", {op, op, op, op}}}.dump(), 413, "",
       R"({"actual_ops":4,"error":"batch has too many operations","limit_ops":3})"},
      {"queue without a CI command", "POST", "/api/queue/run", R"({"repo":"team/app","branch":"main"})", 501, "",
       R"({"error":"this node was started without --ci-command, so it runs no queue"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply reply = http_request(node->port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    if (!c.exact.empty()) {
      EXPECT_EQ(reply.body, c.exact);
      continue;
    }
    const json refusal = json::parse(reply.body);
    EXPECT_EQ(refusal["code"], c.code) << reply.body;
    EXPECT_TRUE(refusal["error"].is_string() && refusal["next"].is_string()) << reply.body;
  }
  // Nothing refused reached the log.
  EXPECT_EQ(json::parse(get("/api/log").body)["entries"].size(), 1u);
}

TEST_F(ApiNode, ABatchOfTheDefaultLimitLandsWhole) {
  start();
  json ops = json::array();
  for (unsigned n = 0; n < 256; ++n) ops.push_back(agent.ref_move(n));
  HttpReply reply = post("/api/submit-batch", json{{"ops", ops}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
  const json answer = json::parse(reply.body);
  EXPECT_EQ(answer["accepted"], 256);
  EXPECT_EQ(answer["rejected"], 0);
  ASSERT_EQ(answer["results"].size(), 256u);
  for (unsigned n = 0; n < 256; ++n) ASSERT_EQ(answer["results"][n]["seq"], n);

  ops.push_back(agent.ref_move(256));
  EXPECT_EQ(post("/api/submit-batch", json{{"ops", ops}}.dump()).status, 413);
  EXPECT_EQ(json::parse(get("/api/log?from=250").body)["entries"].size(), 6u);
}

Headers basic(const std::string& user) { return {{"Authorization", "Basic " + base64_encode(user + ":pw-" + user)}}; }

TEST_F(ApiNode, GrantsAreCheckedBeforeTheOpIsSequenced) {
  write_file(dir.file("auth"), "writer:pw-writer\nreader:pw-reader\nstranger:pw-stranger\nadmin:pw-admin\n");
  write_file(dir.file("acl"), "writer team/app write\nreader team/app read\nadmin @node write\n");
  start({"--auth-file", dir.file("auth"), "--acl-file", dir.file("acl")});
  struct Case {
    const char* user;
    std::string method, target, body;
    int status;
    std::string body_or_code;  // a whole body, or a refusal code
  };
  const std::string op = agent.ref_move(0).dump();
  const Case cases[] = {
      {"reader", "POST", "/api/submit", op, 403, R"({"error":"no write grant for repository team/app"})"},
      {"stranger", "POST", "/api/submit", op, 404, R"({"error":"no such repository"})"},
      {"writer", "POST", "/api/submit", "not json", 403, R"({"error":"requires a node-wide grant"})"},
      {"admin", "POST", "/api/submit", "not json", 400, "malformed_request"},
      {"writer", "GET", "/api/log", "", 403, R"({"error":"requires a node-wide grant"})"},
      {"writer", "PUT", "/api/view", "", 404, R"({"error":"no such endpoint"})"},
      {"writer", "GET", "/api/unlisted", "", 404, R"({"error":"no such endpoint"})"},
      {"writer", "GET", "/api/repos?x=1", "", 404, R"({"error":"no such endpoint"})"},
      {"reader", "POST", "/api/submit-batch", R"({"ops":[]})", 403, R"({"error":"requires a node-wide grant"})"},
      {"writer", "POST", "/api/queue/run", "{}", 403, R"({"error":"requires a node-wide grant"})"},
      {"writer", "POST", "/api/submit", op, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.method + " " + c.target);
    HttpReply reply = http_request(node->port(), c.method, c.target, basic(c.user), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.body_or_code.starts_with("{")) {
      EXPECT_EQ(reply.body, c.body_or_code);
    } else if (!c.body_or_code.empty()) {
      EXPECT_EQ(json::parse(reply.body)["code"], c.body_or_code) << reply.body;
    }
  }
  // Only the writer's op landed.
  HttpReply log = get("/api/log", basic("admin"));
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(json::parse(log.body)["entries"].size(), 1u);
}

// An op naming a review on a repository its sender may not read is answered
// exactly as one naming an id no review has: whether the id exists, and so
// which branches and topics a private repository proposes, is not told.
TEST_F(ApiNode, AReviewIdOfAPrivateRepositoryAnswersAsAnUnknownId) {
  write_file(dir.file("auth"), "writer:pw-writer\nstranger:pw-stranger\nauditor:pw-auditor\n");
  write_file(dir.file("acl"), "writer team/app write\nauditor @node write\n");
  start({"--auth-file", dir.file("auth"), "--acl-file", dir.file("acl")});
  const std::string secret = "for-main-secret-topic";
  const json opened = agent.envelope(
      view_op(op::RequestReview{secret, commit_id(7), {"ops/agent"}, "team/app.git:refs/heads/main"}));
  ASSERT_EQ(post("/api/submit", opened.dump(), basic("writer")).status, 200);

  using Make = std::function<OpKind(const std::string& id)>;
  const std::pair<const char*, Make> ops[] = {
      {"PostComment", [](const std::string& id) { return op::PostComment{id, "c1", "ops/agent", "hello"}; }},
      {"ViewedReview", [](const std::string& id) { return op::ViewedReview{id, "ops/agent"}; }},
      {"ArchiveReview", [](const std::string& id) { return op::ArchiveReview{id, true}; }},
      {"PostVerdict",
       [](const std::string& id) { return op::PostVerdict{id, "ops/agent", Verdict::Approve, "ok"}; }},
      {"AssignReviewers", [](const std::string& id) { return op::AssignReviewers{id, {"ops/agent"}}; }},
  };
  for (const char* user : {"stranger", "auditor"}) {
    for (const auto& [name, make] : ops) {
      SCOPED_TRACE(std::string(user) + " " + name);
      HttpReply on_secret = post("/api/submit", agent.envelope(view_op(make(secret))).dump(), basic(user));
      HttpReply on_unknown =
          post("/api/submit", agent.envelope(view_op(make("for-main-no-such-topic"))).dump(), basic(user));
      EXPECT_NE(on_secret.status, 200) << on_secret.body;
      EXPECT_EQ(on_secret.status, on_unknown.status);
      std::string unknown_body = on_unknown.body;
      const std::string unknown_id = "for-main-no-such-topic";
      if (size_t at = unknown_body.find(unknown_id); at != std::string::npos) unknown_body.replace(at, unknown_id.size(), secret);
      EXPECT_EQ(on_secret.body, unknown_body);
    }
  }
  // The review is untouched, and its reader still acts on it.
  HttpReply comment = post("/api/submit",
                           agent.envelope(view_op(op::PostComment{secret, "c1", "ops/agent", "hello"})).dump(),
                           basic("writer"));
  EXPECT_EQ(comment.status, 200) << comment.body;
}

// What a reader is shown of a review follows its read grant on the review's
// repository alone. Being named a reviewer grants nothing: alice's review of
// her private team/app names mal, who reads only o/pub. The traces of the
// review (its id, its repository, a comment's words) are looked for in every
// answer that shows reviews.
class NamedReviewerNode : public ApiNode {
 protected:
  static constexpr const char* kReview = "secret-review";

  void start_with_acl(const std::string& acl) {
    write_file(dir.file("auth"), "alice:pw-alice\nmal:pw-mal\ntwin:pw-twin\n");
    write_file(dir.file("acl"), acl);
    start({"--auth-file", dir.file("auth"), "--acl-file", dir.file("acl")});
  }
  // alice opens the review naming mal and comments on it.
  void open_review_naming_mal() {
    const ViewOp opened = view_op(op::RequestReview{kReview, commit_id(7), {"mal"}, "team/app.git:refs/heads/main"});
    ASSERT_EQ(post("/api/submit", agent.envelope(opened).dump(), basic("alice")).status, 200);
    comment("c1", "the launch slips to June");
    // The review waits for mal's verdict, as its owner sees.
    ASSERT_NE(get("/api/reviews?reviewer=mal", basic("alice")).body.find(kReview), std::string::npos);
  }
  void comment(const std::string& id, const std::string& text) {
    const ViewOp said = view_op(op::PostComment{kReview, id, "ops/agent", text});
    ASSERT_EQ(post("/api/submit", agent.envelope(said).dump(), basic("alice")).status, 200);
  }
  // The first trace of the review `body` holds, or "" for none.
  static std::string trace_in(const std::string& body) {
    for (const char* trace : {kReview, "team/app", "the launch slips", "posted after the removal"}) {
      if (body.find(trace) != std::string::npos) return trace;
    }
    return "";
  }

  // Every answer that shows reviews to mal: the view, the reviews waiting
  // for mal, mal's profile, and the status, profile, repository-list and
  // reviews-owed pages.
  static constexpr const char* kShowsReviews[] = {"/api/view",          "/api/reviews?reviewer=mal",
                                                  "/api/profile?channel=mal", "/status",
                                                  "/p/mal",             "/",
                                                  "/reviews"};
};

TEST_F(NamedReviewerNode, AReviewerWithoutAGrantIsShownNothingOfTheReview) {
  ASSERT_NO_FATAL_FAILURE(start_with_acl("alice team/app own\nmal o/pub read\ntwin o/pub read\n"));
  ASSERT_NO_FATAL_FAILURE(open_review_naming_mal());
  for (const char* target : kShowsReviews) {
    SCOPED_TRACE(target);
    HttpReply reply = get(target, basic("mal"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(trace_in(reply.body), "") << reply.body;
  }
  // The JSON answers are byte for byte those of a reader with the same
  // grants whom the review does not name.
  for (const char* target : {"/api/view", "/api/reviews?reviewer=mal", "/api/profile?channel=mal"}) {
    EXPECT_EQ(get(target, basic("mal")).body, get(target, basic("twin")).body) << target;
  }
  // Nor may mal act on it: a verdict is refused as on a review that does not exist.
  auto verdict_on = [&](const std::string& id) {
    const ViewOp verdict = view_op(op::PostVerdict{id, "ops/agent", Verdict::Approve, "ok"});
    return post("/api/submit", agent.envelope(verdict).dump(), basic("mal"));
  };
  const HttpReply on_review = verdict_on(kReview);
  EXPECT_NE(on_review.status, 200) << on_review.body;
  EXPECT_EQ(on_review.status, verdict_on("no-such-review").status) << on_review.body;
}

// mal reads team/app and sees the review; his ACL line is then taken away, as
// a leaver's is: from the reload on he is shown nothing of it, a comment
// posted after the removal included.
TEST_F(NamedReviewerNode, AReviewerWhoseGrantIsRemovedIsShownNothingFromThenOn) {
  ASSERT_NO_FATAL_FAILURE(start_with_acl("alice team/app own\nmal team/app read\n"));
  ASSERT_NO_FATAL_FAILURE(open_review_naming_mal());
  for (const char* target : {"/api/view", "/api/reviews?reviewer=mal", "/status"}) {
    EXPECT_EQ(trace_in(get(target, basic("mal")).body), kReview) << target << ": shown while he may read";
  }

  const std::filesystem::path acl = dir.file("acl");
  const auto before = std::filesystem::last_write_time(acl);
  write_file(acl, "alice team/app own\n");
  if (std::filesystem::last_write_time(acl) <= before) {
    std::filesystem::last_write_time(acl, before + std::chrono::seconds(1));
  }
  ASSERT_TRUE(node->wait_for_text("acl: reloaded", std::chrono::seconds(60))) << node->err();
  ASSERT_NO_FATAL_FAILURE(comment("c2", "posted after the removal"));

  for (const char* target : kShowsReviews) {
    SCOPED_TRACE(target);
    HttpReply reply = get(target, basic("mal"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(trace_in(reply.body), "") << reply.body;
  }
}

TEST(ApiGitOnlyNode, AnswersEveryApiRequestAsNotEnabled) {
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/submit"}, {"GET", "/api/repos"}, {"POST", "/api/repo"}, {"GET", "/api/log"}}) {
    SCOPED_TRACE(target);
    HttpReply reply = http_request(node.port(), method, target, {}, std::string(10, 'x'));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"platform API not enabled"})");
  }
}

}  // namespace
}  // namespace orvel
