// The signed-op endpoints and log paging in the test process, against a real
// sequencer and op log: answers, the after-steps' keys, the window's edge and
// the file behind it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/api/log_paging.h"
#include "node/api/platform_router.h"
#include "node/api/submit_endpoint.h"
#include "node/api/api_platform_fixture.h"
#include "node/platform/writer_failure_reply.h"
#include "support/fault_file_system.h"

namespace orvel {
namespace {

using testing::ApiPlatform;
using testing::commit_id;
using testing::view_op;
using nlohmann::json;

// json::parse throws on text that is not JSON, so a reply with a broken body fails the test at
// once instead of being compared as some empty value.
json body_of(const ApiReply& reply) { return json::parse(reply.body); }

// The body passes through dump(), so this helper can send nothing but well-formed JSON. Tests that
// need broken text or an exact spelling call route_platform themselves.
ApiReply post(ApiPlatform& p, const std::string& target, const json& body) {
  return route_platform(*p.platform, "POST", target, body.dump());
}
// A query string stays part of the target, since the router is handed no separate argument for it.
ApiReply get(ApiPlatform& p, const std::string& target) { return route_platform(*p.platform, "GET", target, ""); }

TEST(SubmitEndpoint, LandsThenAnswersAResubmissionWithTheEarlierEntry) {
  ApiPlatform p;
  // The envelope is built once and posted three times, because a resubmission is recognised only
  // when the same signed op comes back.
  const json envelope = p.ref_move(0);
  ApiReply first = post(p, "/api/submit", envelope);
  ASSERT_EQ(first.status, 200) << first.body;
  const json landed = body_of(first);
  EXPECT_EQ(landed["seq"], 0);
  EXPECT_TRUE(landed["hash"].get<std::string>().starts_with("1e-"));
  // The count rules out after-step keys: under the fixture's own governance a landed op is
  // answered with seq and hash alone.
  EXPECT_EQ(landed.size(), 2u) << first.body;

  ApiReply again = post(p, "/api/submit", envelope);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again), (json{{"already_applied", true}, {"hash", landed["hash"]}, {"seq", 0}}));

  // In a batch a resubmission is an ordinary refusal.
  ApiReply batch = post(p, "/api/submit-batch", {{"ops", {envelope}}});
  // The batch itself is answered 200 although its one op was refused; the outcome shows in the
  // counts and in the op's result.
  ASSERT_EQ(batch.status, 200);
  const json answer = body_of(batch);
  EXPECT_EQ(answer["accepted"], 0);
  EXPECT_EQ(answer["rejected"], 1);
  // A batch result carries the refusal as a string that is itself JSON text, so it takes a second
  // parse to reach the code.
  const std::string text = answer["results"][0]["error"];
  EXPECT_EQ(json::parse(text)["code"], "duplicate_submission") << text;
}

TEST(SubmitEndpoint, AnswersEachShapeOfRefusal) {
  ApiPlatform p;
  // Puts the ref at commit 0, the state the stale case is measured against. The cases below are
  // all refused, so none of them moves the ref for the next.
  ASSERT_EQ(post(p, "/api/submit", p.ref_move(0)).status, 200);
  json forged = p.ref_move(1);
  // 128 hex digits decode to 64 bytes, so the field is still present and readable as hex, while
  // the payload and key id stay as they were signed.
  forged["signature_hex"] = std::string(128, '0');
  json stale = p.ref_move(5);  // prev is commit 4, the ref is at commit 0
  struct Case {
    const char* what;
    std::string body;
    uint16_t status;
    std::string code;
    // An empty prefix matches whatever text comes back, so the bad signature case pins the code
    // and not the wording.
    std::string error_prefix;
  };
  const Case cases[] = {
      {"white space only", "  ", 400, "malformed_request", "request body is not valid JSON: "},
      {"trailing characters", "{} x", 400, "malformed_request", "request body is not valid JSON: "},
      {"envelope without a channel", "{}", 400, "unclassified", "need channel (or legacy workspace)"},
      {"bad signature", forged.dump(), 400, "bad_signature", ""},
      {"stale head", stale.dump(), 400, "stale_head", "compare-and-swap failed on team/app.git:refs/heads/main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApiReply reply = route_platform(*p.platform, "POST", "/api/submit", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const json refusal = body_of(reply);
    EXPECT_EQ(refusal["code"], c.code) << reply.body;
    EXPECT_TRUE(refusal["error"].get<std::string>().starts_with(c.error_prefix)) << reply.body;
    EXPECT_TRUE(refusal["next"].is_string());
  }
  // Compares the whole body, hint included, where the table checks prefixes. Two blanks are sent,
  // so the parser meets the end of input at column 3.
  EXPECT_EQ(route_platform(*p.platform, "POST", "/api/submit", "  ").body,
            refusal_body(make_refusal(RefusalCode::MalformedRequest,
                                      "request body is not valid JSON: [json.exception.parse_error.101] parse error "
                                      "at line 1, column 3: syntax error while parsing value - unexpected end of "
                                      "input; expected '[', '{', or a literal",
                                      "send a JSON object; GET /llms.txt lists the fields each endpoint wants")));
}

TEST(SubmitEndpoint, RoutesOnlyItsOwnMethodsAndTargets) {
  ApiPlatform p;
  // These are near misses of endpoint names: a wrong method, a trailing slash, extra letters. The
  // body is a valid JSON object, so a 404 here cannot stem from parsing.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/submit"}, {"POST", "/api/submit/"}, {"PUT", "/api/view"}, {"GET", "/api/viewer"},
           {"POST", "/api/log"}}) {
    SCOPED_TRACE(method + " " + target);
    ApiReply reply = route_platform(*p.platform, method, target, "{}");
    EXPECT_EQ(reply, (ApiReply{404, R"({"error":"no such endpoint"})"}));
  }
  // The log endpoint is matched more loosely than submit: a longer path that merely begins with
  // /api/log is still served, while /api/submit/ above gets 404.
  EXPECT_EQ(get(p, "/api/logs-and-more").status, 200);
}

// Review governance as a test sets it up: every service records what it was
// asked and answers with fixed outcomes.
struct RecordingGovernance {
  std::vector<std::string> assigned;  // "review by channel"
  std::vector<NewcomerAttempt> attempts;
  int retention_runs = 0;
  // Read on each assignment call, so a test can flip it between two requests without installing
  // the services again.
  bool assignment_fails = false;

  // Starts from the default services and replaces three of them. The lambdas capture this, so the
  // object must stay alive and in place for as long as requests run against a platform that holds
  // the result.
  std::shared_ptr<const GovernanceServices> services() {
    GovernanceServices g = default_governance_services();
    // The call is recorded before the failure switch is looked at, so assigned also lists requests
    // whose assignment then failed.
    g.assign_reviewers = [this](const PlatformState&, std::string_view id,
                                std::string_view channel) -> Result<std::vector<std::string>, std::string> {
      assigned.push_back(std::string(id) + " by " + std::string(channel));
      if (assignment_fails) return Err(std::string("no reviewer pool configured"));
      return std::vector<std::string>{"ops/r1", "ops/r2"};
    };
    // Gives one archived review and one error together, so that a single run fills both
    // archived_reviews and retention_errors in the answer.
    g.archive_lapsed_reviews = [this](PlatformState&) {
      ++retention_runs;
      return RetentionOutcome{{"old-review"}, {json{{"code", "review_state"}, {"review", "older"}}}};
    };
    // The id is the list's size after the push: the first attempt gets 1, the second 2. It writes
    // straight into the answer, which is how the key reaches the client for landed and refused ops
    // alike.
    g.record_newcomer_attempt = [this](const PlatformState&, const NewcomerAttempt& a, json& answer) {
      attempts.push_back(a);
      answer["newcomer_attempt_id"] = attempts.size();
    };
    return std::make_shared<const GovernanceServices>(std::move(g));
  }
};

// The steps share one platform and one governance record, so expected ids and counts build on one
// another: landing gives attempt 1, the resubmission 2, the refusal 3. A submission added in
// between shifts the later numbers.
TEST(SubmitEndpoint, AfterStepsAddTheirKeysToTheOneAnswer) {
  ApiPlatform p;
  RecordingGovernance governance;
  p.platform->governance = governance.services();
  // The reviewer list is left empty on purpose; that is what makes the endpoint ask for an
  // assignment.
  const json review = p.envelope(view_op(op::RequestReview{"rev-1", testing::commit_id(1), {}, std::nullopt}));

  ApiReply landed = post(p, "/api/submit", review);
  ASSERT_EQ(landed.status, 200) << landed.body;
  json answer = body_of(landed);
  EXPECT_EQ(answer["reviewers"], json({"ops/r1", "ops/r2"}));
  EXPECT_EQ(answer["archived_reviews"], json({"old-review"}));
  EXPECT_EQ(answer["retention_errors"], json::parse(R"([{"code":"review_state","review":"older"}])"));
  EXPECT_EQ(answer["newcomer_attempt_id"], 1);
  EXPECT_EQ(governance.assigned, std::vector<std::string>{"rev-1 by ops/agent"});
  ASSERT_EQ(governance.attempts.size(), 1u);
  EXPECT_TRUE(governance.attempts[0].accepted);
  EXPECT_EQ(governance.attempts[0].key_id, p.client.key_id());
  EXPECT_GT(governance.attempts[0].started_ms, 0u);

  // The resubmission: accepted for the audit, no assignment or retention.
  answer = body_of(post(p, "/api/submit", review));
  EXPECT_EQ(answer["already_applied"], true);
  EXPECT_EQ(answer["newcomer_attempt_id"], 2);
  EXPECT_FALSE(answer.contains("reviewers"));
  EXPECT_FALSE(answer.contains("archived_reviews"));
  EXPECT_EQ(governance.retention_runs, 1);
  EXPECT_TRUE(governance.attempts[1].accepted);

  // A refusal carries its code to the audit and the audit's key to the client.
  governance.assignment_fails = true;
  // No ref move has landed on this platform yet, so a move that expects an earlier commit is
  // stale.
  json stale = p.ref_move(3);
  ApiReply refused = post(p, "/api/submit", stale);
  ASSERT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["newcomer_attempt_id"], 3);
  EXPECT_FALSE(governance.attempts[2].accepted);
  EXPECT_EQ(governance.attempts[2].refusal_code, "stale_head");

  // A review request with a reviewer asks for no assignment; a failed
  // assignment is reported beside the landed op.
  const json named = p.envelope(view_op(op::RequestReview{"rev-2", testing::commit_id(2), {"ops/x"}, std::nullopt}));
  answer = body_of(post(p, "/api/submit", named));
  EXPECT_FALSE(answer.contains("reviewers"));
  // The assignment service is still set to fail here, so the missing assignment_error shows that
  // it was not asked at all.
  EXPECT_FALSE(answer.contains("assignment_error"));
  const json unnamed = p.envelope(view_op(op::RequestReview{"rev-3", testing::commit_id(3), {}, std::nullopt}));
  answer = body_of(post(p, "/api/submit", unnamed));
  EXPECT_EQ(answer["assignment_error"], "no reviewer pool configured");
  EXPECT_FALSE(answer.contains("reviewers"));

  // A batch: per-op keys in each result, retention once for the batch.
  governance.assignment_fails = false;
  // Single submissions above have already caused retention runs, so the batch is checked against
  // this count rather than against a fixed number.
  const int runs = governance.retention_runs;
  const json r4 = p.envelope(view_op(op::RequestReview{"rev-4", testing::commit_id(4), {}, std::nullopt}));
  // The refused ref_move(3) left the ref uncreated, so ref_move(0) can still land as its first
  // move. The empty object adds an op that fails on its shape.
  answer = body_of(post(p, "/api/submit-batch", {{"ops", {p.ref_move(0), r4, json::object()}}}));
  EXPECT_EQ(answer["accepted"], 2);
  EXPECT_EQ(answer["rejected"], 1);
  EXPECT_EQ(answer["results"][1]["reviewers"], json({"ops/r1", "ops/r2"}));
  EXPECT_TRUE(answer["results"][0].contains("newcomer_attempt_id"));
  // Equality with the whole object shows that an op refused for its shape gets no
  // newcomer_attempt_id, unlike the stale op refused earlier.
  EXPECT_EQ(answer["results"][2], (json{{"error", "need channel (or legacy workspace)"}}));
  EXPECT_EQ(answer["archived_reviews"], json({"old-review"}));
  EXPECT_EQ(governance.retention_runs, runs + 1);
}

TEST(BatchEndpoint, DecidesEachOpAloneInOrder) {
  ApiPlatform p;
  json missing = p.ref_move(1);
  missing.erase("signature_hex");
  // The same move is sent twice, first without its signature and then whole. The broken copy
  // neither blocks the good one nor counts as its earlier submission.
  ApiReply reply = post(p, "/api/submit-batch", {{"ops", {p.ref_move(0), missing, p.ref_move(1)}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  json answer = body_of(reply);
  EXPECT_EQ(answer["accepted"], 2);
  EXPECT_EQ(answer["rejected"], 1);
  EXPECT_EQ(answer["results"][0]["seq"], 0);
  EXPECT_EQ(answer["results"][1], (json{{"error", "need payload_hex, key_id, signature_hex"}}));
  // The refused op used up no sequence number, so the third op in the array lands as seq 1, not 2.
  EXPECT_EQ(answer["results"][2]["seq"], 1);
  // With nothing archived the key is left out rather than sent as an empty list.
  EXPECT_FALSE(answer.contains("archived_reviews"));

  struct Case {
    const char* body;
    uint16_t status;
    const char* answer;
  };
  // An empty array is a valid batch with nothing to do. An object in its place, a missing member
  // and a body that is not an object all end in the same 400.
  const Case cases[] = {
      {R"({"ops":[]})", 200, R"({"accepted":0,"rejected":0,"results":[]})"},
      {R"({"ops":{}})", 400, R"({"error":"need ops array"})"},
      {R"({})", 400, R"({"error":"need ops array"})"},
      {R"([])", 400, R"({"error":"need ops array"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(route_platform(*p.platform, "POST", "/api/submit-batch", c.body), (ApiReply{c.status, c.answer}));
  }
}

// The ops of one batch are decided in the batch's order, whoever signed
// them: each against the view as the ops before it in the array left it.
TEST(BatchEndpoint, DecidesCrossSignerOpsInArrayOrder) {
  const std::string x = "team/app.git:refs/heads/x";
  const std::string y = "team/app.git:refs/heads/y";
  struct Step {
    bool by_bob;
    OpKind kind;
    std::string refused;  // a text the refusal holds; empty when the op lands
  };
  auto review = [](std::string id, std::vector<std::string> reviewers) {
    return op::RequestReview{std::move(id), commit_id(40), std::move(reviewers), std::nullopt};
  };
  // The reviewer name is fixed to ops/bob, so steps that post a verdict are signed by bob, and the
  // reviews they answer list him.
  auto verdict = [](std::string id) { return op::PostVerdict{std::move(id), "ops/bob", Verdict::Approve, "ok"}; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the first case bob's stale move comes third, after the ref went to commit 1 and then 2. His
  // refusal must name commit 2; commit 1, or no commit, would mean he was decided ahead of his
  // place.
  const std::string c2 = digest_text(commit_id(2));
  const Case cases[] = {
      {"a ref moved twice, a stale move, a review and its verdict",
       {{false, op::SetRef{x, commit_id(1), std::nullopt}, ""},
        {false, op::SetRef{x, commit_id(2), commit_id(1)}, ""},
        {true, op::SetRef{x, commit_id(3), std::nullopt}, "\"actual\":\"" + c2 + "\""},
        {false, review("r", {"ops/bob"}), ""},
        {true, verdict("r"), ""}}},
      {"a ref handed back and forth",
       {{true, op::SetRef{y, commit_id(1), std::nullopt}, ""},
        {false, op::SetRef{y, commit_id(2), commit_id(1)}, ""},
        {true, op::SetRef{y, commit_id(3), commit_id(2)}, ""},
        {false, op::DeleteRef{y, commit_id(3)}, ""},
        {true, op::SetRef{y, commit_id(4), std::nullopt}, ""}}},
      {"a verdict before its review is refused, after it lands",
       {{true, verdict("r2"), "no such review r2"},
        {false, review("r2", {"ops/bob"}), ""},
        {true, op::PostComment{"r2", "c1", "ops/bob", "looks fine"}, ""},
        {true, verdict("r2"), ""}}},
      {"a move that waits on the other signer's create",
       {{false, op::SetRef{x, commit_id(6), commit_id(5)}, "compare-and-swap failed"},
        {true, op::SetRef{x, commit_id(5), std::nullopt}, ""},
        {false, op::SetRef{x, commit_id(6), commit_id(5)}, ""},
        {true, op::DeleteRef{x, commit_id(5)}, "compare-and-swap failed"},
        {true, op::DeleteRef{x, commit_id(6)}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new platform for each case, since the cases reuse the refs x and y and expect sequence
    // numbers to start at 0.
    ApiPlatform p;
    json ops = json::array();
    for (const Step& step : c.steps) {
      ops.push_back(step.by_bob ? p.envelope_by(p.bob, view_op(step.kind), "ops/bob") : p.envelope(view_op(step.kind)));
    }
    ApiReply reply = post(p, "/api/submit-batch", {{"ops", ops}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json answer = body_of(reply);
    ASSERT_EQ(answer["results"].size(), c.steps.size()) << reply.body;
    // Advances only when an op lands. In the last case the results run refused, 0, 1, refused, 2.
    uint64_t next_seq = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const json& result = answer["results"][i];
      if (c.steps[i].refused.empty()) {
        ASSERT_TRUE(result.contains("seq")) << result.dump();
        EXPECT_EQ(result["seq"], next_seq++);  // landed in array order
      } else {
        ASSERT_TRUE(result.contains("error")) << result.dump();
        EXPECT_NE(result["error"].get<std::string>().find(c.steps[i].refused), std::string::npos) << result.dump();
      }
    }
  }
}

// The plain body is read straight from its bytes, any other spelling of the
// same ops through JSON values. Two nodes given the same ops in the two
// spellings answer the same bytes, the after-steps' keys, refusals, a
// duplicate and a shape error included; and the answer, written straight,
// is the text the JSON writer gives its value.
TEST(BatchEndpoint, AnswersThePlainFormAndAnyOtherSpellingAlike) {
  struct Node {
    ApiPlatform p;
    RecordingGovernance governance;
  };
  Node plain, spelled;
  for (Node* n : {&plain, &spelled}) n->p.platform->governance = n->governance.services();
  // Both nodes sign alike: the same keys, so the same envelopes.
  const json review = plain.p.envelope(view_op(op::RequestReview{"rev-1", commit_id(1), {}, std::nullopt}));
  // Lacks key_id, so it serves as the shape error in the second batch.
  json no_key = plain.p.ref_move(7);
  no_key.erase("key_id");
  // The batches run in order on the same two nodes. After the first, the ref is at commit 1, so in
  // the second ref_move(1) is a duplicate, ref_move(5) is stale and ref_move(2) lands in spite of
  // the four refusals before it.
  const std::vector<json> batches = {
      {plain.p.ref_move(0), plain.p.ref_move(1), review},
      {plain.p.ref_move(1), plain.p.ref_move(5), no_key, json::object(), plain.p.ref_move(2)},
      json::array(),
  };
  for (const json& ops : batches) {
    SCOPED_TRACE(ops.dump());
    const std::string body = json{{"ops", ops}}.dump();
    // "\/" is "/" to a JSON reader, but not a plain text.
    std::string other = body;
    // Nine is the length of ops/agent. The replaced text no longer matches the search, so going on
    // from at + 1 cannot find the same place again. The empty batch holds no such text, and there
    // both nodes receive equal bytes.
    for (size_t at = other.find("ops/agent"); at != std::string::npos; at = other.find("ops/agent", at + 1)) {
      other.replace(at, 9, "ops\\/agent");
    }
    ApiReply a = route_platform(*plain.p.platform, "POST", "/api/submit-batch", body);
    ApiReply b = route_platform(*spelled.p.platform, "POST", "/api/submit-batch", other);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.status, 200) << a.body;
    // Written straight, the answer is still the JSON writer's text of its
    // own value: members in name order, no white space, the same escapes.
    EXPECT_EQ(a.body, json::parse(a.body).dump());
  }
  EXPECT_EQ(plain.governance.assigned, spelled.governance.assigned);
  EXPECT_EQ(plain.governance.retention_runs, spelled.governance.retention_runs);
}

TEST(BatchEndpoint, RefusesMoreOpsThanTheLimitBeforeSequencingAny) {
  ApiPlatform p;
  p.platform->batch_limit = 2;
  // Exactly as many ops as the limit is still accepted; the refusal starts at one more.
  EXPECT_EQ(post(p, "/api/submit-batch", {{"ops", {p.ref_move(0), p.ref_move(1)}}}).status, 200);
  ApiReply over = post(p, "/api/submit-batch", {{"ops", {p.ref_move(2), p.ref_move(3), p.ref_move(4)}}});
  EXPECT_EQ(over, (ApiReply{413, R"({"actual_ops":3,"error":"batch has too many operations","limit_ops":2})"}));
  // Two entries are the ones from the first batch, so not even the first two of the three ops were
  // let in before the refusal.
  EXPECT_EQ(body_of(get(p, "/api/log"))["entries"].size(), 2u);
}

TEST(LogPaging, PagesFromTheWindowAndFromTheFileBehindItsEdge) {
  // The window holds three entries. Five ops are submitted, so seq 0 and 1 drop out and the window
  // begins at 2.
  ApiPlatform p(3);
  for (unsigned n = 0; n < 5; ++n) ASSERT_EQ(post(p, "/api/submit", p.ref_move(n)).status, 200);

  json window = body_of(get(p, "/api/log?from=2"));
  EXPECT_EQ(window["source"], "window");
  EXPECT_EQ(window["window_base"], 2);
  ASSERT_EQ(window["entries"].size(), 3u);
  json file = body_of(get(p, "/api/log?from=0"));
  // A start below the window's base takes the whole page from the file, including entries 2 to 4
  // that the window still holds. The two sources are not stitched together.
  EXPECT_EQ(file["source"], "log");
  EXPECT_EQ(file["window_base"], 2);
  ASSERT_EQ(file["entries"].size(), 5u);
  // The same entries read both ways, chained through their hashes.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(file["entries"][i + 2], window["entries"][i]);
  for (size_t i = 0; i < 5; ++i) {
    const json& e = file["entries"][i];
    EXPECT_EQ(e["seq"], i);
    EXPECT_EQ(e["workspace"], "ops/agent");
    EXPECT_EQ(e["author_key"], p.client.key_id());
    EXPECT_EQ(e["parent"], i == 0 ? json(nullptr) : file["entries"][i - 1]["hash"]);
    EXPECT_FALSE(e.contains("author_scheme"));
  }
  // Seq 5 is the next one to be given out, so a client that has caught up gets an empty page from
  // the window and not an error.
  EXPECT_EQ(body_of(get(p, "/api/log?from=5")), (json{{"entries", json::array()}, {"source", "window"},
                                                      {"window_base", 2}}));
  EXPECT_EQ(body_of(get(p, "/api/log?from=99"))["entries"], json::array());

  // Without a persisted log the evicted entries are refused with where to resume.
  p.platform->op_log_path.reset();
  ApiReply evicted = get(p, "/api/log?from=1");
  EXPECT_EQ(evicted.status, 409);
  EXPECT_EQ(body_of(evicted),
            (json{{"code", "log_evicted"},
                  {"error", "requested entries have been evicted and no persisted log is configured"},
                  {"next", "resync from seq 2 instead; entries before it are gone from this node"},
                  {"expected", "1"},
                  {"actual", "oldest available 2"},
                  {"window_base", 2}}));
}

TEST(LogPaging, EntriesPastTheWindowsByteBudgetComeFromTheFile) {
  // A budget of a few ops' bytes: the oldest entries stay indexed (a
  // resubmission is still recognised) but are paged from the file, and
  // `window_base` names the oldest entry the window holds in full.
  ApiPlatform p;
  {
    std::lock_guard<std::mutex> hold(p.platform->cells.window->mutex);
    // The entry capacity stays at its usual value, so the budget of 2000 is what pushes entries
    // out. The swap is made under the window's mutex and before the first submission; the inner
    // block releases the lock before the posts begin.
    p.platform->cells.window->window = RecentEntriesWindow(0, kRecentEntriesCapacity, 0, 2000);
  }
  for (unsigned n = 0; n < 6; ++n) ASSERT_EQ(post(p, "/api/submit", p.ref_move(n)).status, 200);

  json file = body_of(get(p, "/api/log?from=0"));
  EXPECT_EQ(file["source"], "log");
  ASSERT_EQ(file["entries"].size(), 6u);
  // The base is read from the answer and only bounded, because it depends on how large the entries
  // turn out: at least one must be gone and at least one still held.
  const uint64_t held_from = file["window_base"].get<uint64_t>();
  EXPECT_GT(held_from, 0u);
  EXPECT_LT(held_from, 6u);
  json window = body_of(get(p, "/api/log?from=" + std::to_string(held_from)));
  EXPECT_EQ(window["source"], "window");
  ASSERT_EQ(window["entries"].size(), 6 - held_from);
  for (size_t i = 0; i < window["entries"].size(); ++i) EXPECT_EQ(window["entries"][i], file["entries"][held_from + i]);

  // Entry 0 is no longer held in full: its resubmission is still known, and
  // answered with where it landed.
  ApiReply again = post(p, "/api/submit", p.ref_move(0));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(body_of(again), (json{{"already_applied", true}, {"seq", 0}, {"hash", file["entries"][0]["hash"]}}));

  // With the file gone, the same request from seq 0 is refused, although the node still recognises
  // entry 0 as a duplicate.
  p.platform->op_log_path.reset();
  ApiReply evicted = get(p, "/api/log?from=0");
  EXPECT_EQ(evicted.status, 409);
  EXPECT_EQ(body_of(evicted)["window_base"], held_from);
}

TEST(LogPaging, AnUnreadableLineIsANodeSideFailure) {
  // A window of one entry leaves seq 0 and 1 to the file, so a page from 0 has to read it.
  ApiPlatform p(1);
  for (unsigned n = 0; n < 3; ++n) ASSERT_EQ(post(p, "/api/submit", p.ref_move(n)).status, 200);
  {
    std::string text = testing::read_file(p.log_path);
    // Renames the first seq field in a copy of the log. The line stays valid JSON of the same
    // length, so the failure is about a missing field and not about syntax.
    text.replace(text.find("\"seq\""), 5, "\"sex\"");
    p.platform->op_log_path = p.dir.file("damaged.jsonl");
    testing::write_file(*p.platform->op_log_path, text);
  }
  ApiReply reply = get(p, "/api/log?from=0");
  EXPECT_EQ(reply.status, 500);
  json refusal = body_of(reply);
  EXPECT_EQ(refusal["code"], "unclassified");
  EXPECT_TRUE(refusal["error"].get<std::string>().starts_with(
      "resync from the persisted log failed: decode log line: missing field `seq`"))
      << reply.body;
  p.platform->op_log_path = p.dir.file("absent.jsonl");
  // Without a from parameter the page starts at 0, still below the window, so the missing file is
  // opened and reported.
  EXPECT_TRUE(body_of(get(p, "/api/log"))["error"].get<std::string>().starts_with(
      "resync from the persisted log failed: open log: "));
}

TEST(LogPaging, ReadsFromAfterTheFirstFromAnywhere) {
  struct Case {
    const char* target;
    uint64_t first_seq;  // of a log of 8 entries, all in the window
  };
  // A leading plus is accepted, and from may stand anywhere in the query, but its name must match
  // whole, so xfrom is ignored. Values that are not a plain number, such as abc or -1, fall back
  // to 0 without an error.
  const Case cases[] = {{"/api/log", 0},          {"/api/log?from=+5", 5}, {"/api/log?from=5&x=1", 5},
                        {"/api/log?xfrom=5", 5},  {"/api/log?from=abc", 0}, {"/api/log?from=-1", 0},
                        {"/api/log?a=1&from=7", 7}};
  ApiPlatform p;
  for (unsigned n = 0; n < 8; ++n) ASSERT_EQ(post(p, "/api/submit", p.ref_move(n)).status, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    json page = body_of(get(p, c.target));
    // Stops before the lookup below, because indexing an empty non-const array by position would
    // add a null entry instead of failing.
    ASSERT_FALSE(page["entries"].empty());
    EXPECT_EQ(page["entries"][0]["seq"], c.first_seq);
  }
}

TEST(LogPaging, RendersSignaturesOfEachForm) {
  OpEntry plain;
  plain.seq = 4;
  plain.workspace = "node/assign";
  plain.payload = "{}";
  json out = op_entry_json(plain);
  // An unsigned entry keeps author_key and author_sig_hex as nulls, while author_scheme is left
  // out altogether.
  EXPECT_EQ(out["author_key"], nullptr);
  EXPECT_EQ(out["author_sig_hex"], nullptr);
  EXPECT_EQ(out["payload_hex"], "7b7d");
  EXPECT_FALSE(out.contains("author_scheme"));

  OpEntry passkey = plain;
  // The first five values come out below as author_key, author_sig_hex, author_scheme and the two
  // passkey fields in hex. The last is unset, so credential_key_hex is missing.
  passkey.author_sig = Witness{"cred-1", "\x01\xff", 2, std::string("\xab"), std::string("{}"), std::nullopt};
  passkey.witnesses.push_back(Witness{"w", "\x05", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  out = op_entry_json(passkey);
  EXPECT_EQ(out["author_key"], "cred-1");
  EXPECT_EQ(out["author_sig_hex"], "01ff");
  EXPECT_EQ(out["author_scheme"], 2);
  EXPECT_EQ(out["authenticator_data_hex"], "ab");
  EXPECT_EQ(out["client_data_json_hex"], "7b7d");
  EXPECT_FALSE(out.contains("credential_key_hex"));
  // A witness signature is written as a list of byte values, so the byte 0x05 becomes [5], whereas
  // the author's signature is hex text. Its unset fields are omitted.
  EXPECT_EQ(out["witnesses"], json::parse(R"([{"key_id":"w","signature":[5]}])"));
  EXPECT_EQ(out["hash"], digest_text(entry_hash(passkey)));
}

// A full disk is the node's trouble, not the submitter's: 503 with
// Retry-After and the plain text, for one op and for a batch of which nothing
// landed; a batch whose first ops landed before the disk filled stays 200 so
// that it says which did.
TEST(SubmitEndpoint, AFullDiskIs503WithRetryAfterUnlessSomethingLanded) {
  auto full = [](const ApiReply& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.retry_after_secs, std::optional<uint64_t>(kWriterFailureRetryAfterSecs));
    json answer = body_of(r);
    EXPECT_EQ(answer["code"], "unclassified");
    EXPECT_EQ(answer["error"], kStorageFullText);
    EXPECT_EQ(answer["next"], kWriterFailureHint);
  };
  {
    // Declared ahead of the platform that is given it, so it is destroyed after it.
    testing::FaultFileSystem fs;
    ApiPlatform p(kRecentEntriesCapacity, fs);
    ASSERT_EQ(post(p, "/api/submit", p.ref_move(0)).status, 200);
    // Armed after the first op has landed, and the count starts here: the next write is the one
    // that fails.
    fs.fail(testing::FsOp::Write, 1, ENOSPC);
    full(post(p, "/api/submit", p.ref_move(1)));
  }
  {
    testing::FaultFileSystem fs;
    ApiPlatform p(kRecentEntriesCapacity, fs);
    fs.fail(testing::FsOp::Write, 1, ENOSPC);
    full(post(p, "/api/submit-batch", {{"ops", {p.ref_move(0), p.ref_move(1)}}}));
  }
  {
    testing::FaultFileSystem fs;
    ApiPlatform p(kRecentEntriesCapacity, fs);
    // Lets one write through, so the first op lands and the second meets the full disk. The reply
    // must then be a plain 200 without a retry time, or a client might resend an op that is
    // already in the log.
    fs.fail(testing::FsOp::Write, 2, ENOSPC);
    ApiReply some = post(p, "/api/submit-batch", {{"ops", {p.ref_move(0), p.ref_move(1)}}});
    EXPECT_EQ(some.status, 200) << some.body;
    EXPECT_EQ(some.retry_after_secs, std::nullopt);
  }
}

}  // namespace
}  // namespace orvel
