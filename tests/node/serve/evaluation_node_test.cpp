// The view document's evaluation sections (concentration, new-actor review
// outcomes, newcomer harm) through the real orvel-node on loopback: agents
// signing with Ed25519 keys the test makes, a real git push, the operator's
// adjudication files, and the read-grant filter of a node with an ACL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using Json = nlohmann::json;
using http::testing::ProgramResult;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

using testing::git;

// Runs one node process through a fixed scenario over HTTP and compares whole JSON sections of its
// view with golden texts, whose @name@ marks are filled from hashes and a sequence number worked
// out here. EvaluationNode owns the scratch directory, the keys and the process; EvaluatedNode
// lands the ops in SetUp and writes the adjudication files at the end. The tests then read the
// view, rewrite an adjudication file in place, or restart the node on the same root. The golden
// counts and the attempt ids 0 and 1 depend on which ops land, who signs them and in what order,
// so an op added to SetUp can change several sections at once.
std::string hash_of(std::string_view bytes) { return digest_text(blake3_content_hash(bytes)); }

// A failing git is recorded with EXPECT, because ASSERT needs a void function, and the caller
// still gets whatever was printed. Trailing newlines go so that the output of rev-parse can be
// handed to parse_git_oid.
std::string git_out(const std::string& dir, std::vector<std::string> args) {
  ProgramResult r = git(dir, std::move(args));
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The comment line, the padding, the blank line and the CRLF ending exercise the node's parsing,
// and policy_hash is taken over these exact bytes. Both patterns have to match for the golden
// total of 2 protected updates: one on main, and one on release through the trailing star.
const char* const kProtectedRefs =
    "# protected\n  team/app.git:refs/heads/main  \n\nteam/app.git:refs/heads/release*\r\n";

// A node whose key the test holds (seed byte 1, so it can bind keys), three
// agent keys in the trusted-keys file (ops1's incumbent, ops2's a newcomer
// under the audit, ops3's never bound), a protected-refs file, and both
// adjudication files.
class EvaluationNode {
 public:
  // The files the command line names are written before start(), apart from the two adjudication
  // files, which do not exist until a test or SetUp writes them.
  EvaluationNode() : node_key(1), k1(11), k2(12), k3(13) {
    root = dir.file("repos");
    // Comes before the first start so that node_key is the node's own key from the beginning and
    // its BindKey ops are accepted.
    testing::plant_node_key(root);
    // The repository the signed ref ops name, holding what they name.
    objects = testing::stock_objects(root + "/team/app.git", 10);
    // The key of ops3 is listed here although no BindKey follows for it; that is the golden
    // unbound_agent_keys of 1 beside bound_agent_keys of 2.
    write_file(dir.file("keys"), "ops1/agent " + k1.public_hex() + "\nops2/agent " + k2.public_hex() +
                                     "\nops3/agent " + k3.public_hex() + "\n");
    write_file(dir.file("pool"), "ops9\n");
    write_file(dir.file("protected"), kProtectedRefs);
    // The audit began when ops1's agent and the node's own key were known.
    const std::set<std::string> incumbents = {k1.key_id(), node_key.key_id()};
    // One activation line. Its two incumbents give incumbent_actor_keys_excluded 2, and leaving
    // out k2 and k3 makes them the cohort of 2 actor keys. The std::set writes the key ids sorted.
    write_file(dir.file("audit.jsonl"), Json{{"format_version", 1},
                                             {"incumbent_actor_keys", incumbents},
                                             {"kind", "activation"},
                                             {"observed_at_unix_ms", 1}}
                                                .dump() +
                                            "\n");
    start({});
  }

  // Also restarts the node: the scratch directory stays, so the new process finds the log of the
  // old one. A failed ASSERT returns from here only, not from the caller.
  void start(std::vector<std::string> extra) {
    // The old node has to be gone before the new one opens the same root. Without this,
    // make_unique below would start the second process while the first was still running, since
    // the assignment destroys the old object last.
    node.reset();
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--create", "team/site.git",
                                     "--reviewers-file", dir.file("pool"), "--protected-refs", dir.file("protected"),
                                     "--newcomer-audit", dir.file("audit.jsonl"), "--newcomer-adjudications",
                                     dir.file("newcomers.jsonl"), "--review-adjudications", dir.file("reviews.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // Submits `kind` signed by `signer` on `channel`; the answer.
  HttpReply submit(const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    // The payload is encoded once, and the same bytes are signed and sent as hex. The channel is
    // signed along with it, so the body must carry the same channel or the signature will not
    // match.
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json body = {{"channel", channel},
                       {"payload_hex", hex_lower(payload)},
                       {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  }
  // For ops that must be accepted. The ASSERT leaves just this function, so a scenario runs on
  // after a refused op; in SetUp the fatal failure still keeps the test body from running.
  void land(const Signer& signer, const std::string& channel, OpKind kind) {
    HttpReply r = submit(signer, channel, std::move(kind));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // `auth` is "user:token" and goes out as a Basic header; when it is empty no header is sent,
  // which suits a node started without an auth file.
  Json view(const std::string& auth = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!auth.empty()) headers.push_back({"Authorization", "Basic " + base64_encode(auth)});
    HttpReply r = testing::http_request(node->port(), "GET", "/api/view", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value, so the failure shows
    // up in the caller's comparisons.
    return Json::parse(r.body, nullptr, false);
  }

  ScratchDir dir;
  Signer node_key, k1, k2, k3;
  std::string root;
  // The scenario uses indexes up to 9, so the count of 10 passed to stock_objects must not shrink.
  std::vector<ContentHash> objects;
  // Declared last and so destroyed first: the process ends while the directory it runs in still
  // exists.
  std::unique_ptr<ServingNode> node;
};

// Replaces every "@name@" in `text` by its value, then parses it.
Json golden(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "@" + name + "@";
    // The search goes on after the inserted value, so text that came from a value is not searched
    // again and the loop ends even if a value contains its own mark.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  // A mark left unfilled does not pass unnoticed: outside quotes, as with as_of_seq, it makes this
  // parse throw, and inside quotes it stays in the string and the comparison fails.
  return Json::parse(text);
}

// Three branches are active at the end: main moved by ops1, f2 and the pushed feat credited to
// ops2. Shares are basis points rounded down, so 1 of 3 is 3333 and 2 of 3 is 6666. The protected
// updates are the second SetRef on main and the second on release; the creations and the deletion
// do not count. A share trips above 100 basis points, while 1 agent key is far below the limit of
// 100.
const char* const kConcentration = R"({
  "as_of_seq": @as_of_seq@,
  "bindings": {"attribution_source": "durable_log", "available": true, "configured": true,
               "population_source": "keys_file", "snapshot_hash": "@bindings_hash@"},
  "evaluation_complete": false,
  "format_version": 1,
  "operators": {
    "ops1": {"active_branch_share_basis_points": 3333, "active_branches": 1, "agent_keys": 1,
             "protected_update_share_basis_points": 10000, "protected_updates": 2,
             "tripwires": {"active_branch_share": true, "agent_keys": false, "protected_update_share": true}},
    "ops2": {"active_branch_share_basis_points": 6666, "active_branches": 2, "agent_keys": 1,
             "protected_update_share_basis_points": 0, "protected_updates": 0,
             "tripwires": {"active_branch_share": true, "agent_keys": false, "protected_update_share": false}}
  },
  "protected_policy": {"available": true, "classification": "current_policy", "configured": true,
                       "snapshot_hash": "@policy_hash@"},
  "semantics": {
    "active_branches": "current branch refs grouped by last attributable mover, not ownership",
    "protected_updates": "admitted non-creation ref updates matching the current protected policy, not proof of Git publication or merge commits"
  },
  "thresholds": {"comparison": "strictly_greater_than", "max_agent_keys_per_operator": 100,
                 "max_share_basis_points": 100},
  "totals": {
    "active_branch_attribution_coverage_basis_points": 10000, "active_branches": 3,
    "ambiguous_active_branches": 0, "ambiguous_agent_keys": 0, "ambiguous_protected_updates": 0,
    "attributed_active_branches": 3, "attributed_protected_updates": 2, "bound_agent_keys": 2,
    "protected_update_attribution_coverage_basis_points": 10000, "protected_updates": 2,
    "unattributed_active_branches": 0, "unattributed_protected_updates": 0, "unbound_agent_keys": 1,
    "unknown_active_branches": 0, "unknown_protected_updates": 0
  },
  "tripwire_observed": true,
  "tripwire_status": "observed"
})";

// Of five reviews, ops2 requested four and rv-outsider is excluded. Eligible are the three that
// were answered: rv-approved, rv-changes and rv-push. kReviews classifies two of them, so coverage
// is 2 of 3, or 6666. The 5 accepted operations are ops2's SetRef on f2 and its four review
// requests. The three verdicts make 3 rounds, 2 of them on reviews that did not land, since
// rv-push alone landed.
const char* const kNewActorReviews = R"({
  "adjudication": {"adjudicated": 2, "available": true,
                   "classified": {"invalid": 0, "slop": 1, "unclear": 0, "valid": 1},
                   "configured": true, "coverage_basis_points": 6666, "eligible": 3, "error": null,
                   "independent": false, "snapshot_hash": "@reviews_hash@"},
  "as_of_seq": @as_of_seq@,
  "cohort": {"actor_keys": 2, "available": true, "definition": "post_activation_non_incumbent_actor_keys",
             "source": "newcomer_harm audit"},
  "declared_tripwire": {
    "blocked_on": "cohort exit, observation window and tripwire subject are unset, and census adjudication cannot survive a flood",
    "evaluable": false, "max_invalid_or_slop_percent": 20, "min_valid_percent": 5},
  "evaluation_complete": false,
  "format_version": 2,
  "load": {"accepted_operations": 5, "review_rounds": 3, "review_rounds_on_unlanded": 2, "reviews_landed": 1,
           "reviews_never_landed": 3, "reviews_requested": 4},
  "policy": {"graduation": null, "sampling": "census", "status": "unset_pending_operator_decision",
             "trailing_window": null, "tripwire_subject": null},
  "review_outcomes": {"approved": 2, "archived_classified": 0, "archived_evidence_lost": 0, "pending": 1,
                      "re_review_required": 0, "request_changes": 1},
  "semantics": {
    "accepted_operations": "every accepted signed operation authored by a cohort key, review participation included; counted because work that never reaches review is invisible to a review-shaped denominator",
    "approved": "live, every listed reviewer answered, and no verdict is RequestChanges \u2014 not a validity judgement",
    "archived_evidence_lost": "archived with no standing classification; a lapse archives an unanswered review on a wall clock, so it is excluded from both numerator and denominator",
    "attribution": "the RequestReview log entry's signing key; that author is not proven to have authored the commit under review",
    "independent": "a single-operator node classifies contributions its own reviewers approved; this is self-adjudication, not an independent judgement",
    "indeterminate": "structural: the cohort has no exit, the window and tripwire subject are unset, and census adjudication goes blind in the flood it should detect",
    "load": "objective and adjudication-free, so it keeps measuring when a classifier's coverage collapses; a rate alone cannot see a flood",
    "pending": "live and unassigned or not yet answered by every listed reviewer; reported, never counted",
    "re_review_required": "overlaps the buckets above; counts cohort reviews carrying a retroactive approval slash",
    "request_changes": "live, every listed reviewer answered, and at least one standing verdict is RequestChanges \u2014 'needs work', overwritable, not slop",
    "unit": "a contribution offered by a cohort key; reviews are a sub-metric because the contributor opens their own review and can decline to"
  },
  "totals": {"attributed_to_cohort": 4, "excluded_outside_cohort": 1, "excluded_unknown_requester": 0,
             "excluded_unsigned_author": 0, "reviews": 5},
  "tripwire_observed": null,
  "tripwire_status": "indeterminate",
  "unit": "contribution_offered"
})";

// The two first attempts are ops2's accepted one, id 0, and ops3's stale one, id 1. kNewcomers
// calls only id 1 legitimate, so 1 of 1 legitimate newcomers was rejected, a rate of 10000. No
// legitimate newcomer has been accepted yet, so the median time is null. The appeal counts as
// resolved because attempt 1 has an adjudication.
const char* const kNewcomerHarm = R"({
  "adjudications": {"attempts": 2, "available": true, "coverage_basis_points": 10000, "error": null,
                    "legitimate_attempts": 1, "snapshot_hash": "@newcomers_hash@"},
  "appeals": {"submitted": 1, "unresolved": 0},
  "audit": {"available": true, "first_attempts": 2, "first_attempts_accepted": 1, "first_attempts_rejected": 1,
            "first_rejections_by_code": {"stale_head": 1}, "incumbent_actor_keys_excluded": 2},
  "available": true,
  "configured": true,
  "evaluation_complete": false,
  "format_version": 1,
  "measurement_complete": false,
  "measurements": {"accepted_legitimate_newcomers": 0, "false_reject_rate_basis_points": 10000,
                   "legitimate_first_attempts_rejected": 1, "legitimate_newcomers_pending_acceptance": 1,
                   "median_time_to_first_accepted_ms": null},
  "scope": "post-activation cryptographically verified signed-API actor keys",
  "semantics": {
    "excluded": "unverified unknown-key claims, incumbent keys, Git/Basic-auth pushes, and HTTP-only workspace provisioning",
    "false_reject": "an operator-adjudicated legitimate actor whose first verified signed-API attempt was rejected",
    "time_to_first_accepted": "elapsed wall time from that actor's first verified signed-API attempt to its first accepted signed operation"
  },
  "thresholds": {"false_reject_rate_basis_points": null, "median_time_to_first_accepted_ms": null,
                 "status": "unset_pending_first_measurement"},
  "tripwire_status": "indeterminate"
})";

// Builds the JSON text by hand, without escaping, so ids and classifications must be plain text.
// The error cases use this to pass values the node refuses, such as "Valid" with a capital.
std::string review_line(const std::string& id, const std::string& classification) {
  return R"({"classification":")" + classification + R"(","format_version":1,"review_id":")" + id + "\"}\n";
}
std::string attempt_line(unsigned id, bool legitimate) {
  return R"({"attempt_id":)" + std::to_string(id) + R"(,"format_version":1,"legitimate":)" +
         (legitimate ? "true" : "false") + "}\n";
}

// The node after the scenario below, with the values its golden sections need.
class EvaluatedNode : public ::testing::Test {
 protected:
  // The order is part of the test: bindings, then ref ops, then the two first attempts, then
  // reviews and verdicts, then the push, with the adjudication files last.
  void SetUp() override {
    const std::string main = "team/app.git:refs/heads/main", release = "team/app.git:refs/heads/release";
    using testing::commit_id;
    // ops1's agent is an incumbent; ops2's a newcomer; ops3's key is trusted but never bound.
    n.land(n.node_key, "node", op::BindKey{"ops1", n.k1.key_hash(), std::string("ops1/agent")});
    // Both bindings are signed by the node's key, an incumbent, so they add nothing to the
    // cohort's accepted operations or to the attempt ids.
    n.land(n.node_key, "node", op::BindKey{"ops2", n.k2.key_hash(), std::string("ops2/agent")});
    // Branches: main moved by ops1 (a creation, then one protected update);
    // release created, updated (protected) and deleted; f2 created by ops2.
    n.land(n.k1, "ops1/agent", op::SetRef{main, n.objects[1], std::nullopt});
    n.land(n.k1, "ops1/agent", op::SetRef{main, n.objects[2], n.objects[1]});
    n.land(n.k1, "ops1/agent", op::SetRef{release, n.objects[6], std::nullopt});
    n.land(n.k1, "ops1/agent", op::SetRef{release, n.objects[7], n.objects[6]});
    // Deleting release keeps it out of the three active branches, while its earlier update still
    // counts among the protected ones.
    n.land(n.k1, "ops1/agent", op::DeleteRef{release, n.objects[7]});
    HttpReply first = n.submit(n.k2, "ops2/agent", op::SetRef{"team/app.git:refs/heads/f2", n.objects[3], std::nullopt});
    ASSERT_EQ(first.status, 200) << first.body;
    // The seven ops landed so far came from incumbents and used up no attempt id, so the first
    // newcomer gets 0. kNewcomers refers to these ids by number.
    EXPECT_EQ(Json::parse(first.body)["newcomer_attempt_id"], 0);
    // ops3's first attempt is refused (a stale head) and appealed.
    HttpReply refused = n.submit(n.k3, "ops3/agent", op::SetRef{main, n.objects[4], n.objects[9]});
    ASSERT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(Json::parse(refused.body)["newcomer_attempt_id"], 1);
    HttpReply appeal = testing::http_request(n.node->port(), "POST", "/api/appeal", {}, R"({"attempt_id":1})");
    ASSERT_EQ(appeal.status, 200) << appeal.body;
    // Reviews requested by the newcomer: approved, pending, sent back; one
    // by the incumbent, outside the cohort.
    auto request = [&](const Signer& who, const std::string& channel, const std::string& id, ContentHash target,
                       const std::string& ref) {
      // The one reviewer listed is ops1/agent, so a single verdict from that channel answers the
      // whole review.
      n.land(who, channel, op::RequestReview{id, std::move(target), {"ops1/agent"}, ref});
    };
    // The targets and refs of these four requests are never pushed, which is why three of the
    // cohort's reviews stay unlanded.
    request(n.k2, "ops2/agent", "rv-approved", commit_id(20), "team/app.git:refs/heads/f20");
    request(n.k2, "ops2/agent", "rv-pending", commit_id(21), "team/app.git:refs/heads/f21");
    request(n.k2, "ops2/agent", "rv-changes", commit_id(22), "team/app.git:refs/heads/f22");
    request(n.k1, "ops1/agent", "rv-outsider", commit_id(23), "team/app.git:refs/heads/f23");
    n.land(n.k1, "ops1/agent", op::PostVerdict{"rv-approved", "ops1/agent", Verdict::Approve, ""});
    n.land(n.k1, "ops1/agent", op::PostVerdict{"rv-changes", "ops1/agent", Verdict::RequestChanges, "not yet"});
    // A commit pushed with real git to a branch nobody's agent signs for:
    // the push is attributed through the approved review ops2's agent
    // requested for that commit on that ref, and lands that review.
    const std::string work = n.dir.file("work");
    // Runs without a working directory because init is what creates `work`.
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    write_file(work + "/f.txt", "feature");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", "feature"});
    // The commit id is not known before the commit is made, so rv-push can be requested only from
    // here on.
    const std::string head = git_out(work, {"rev-parse", "HEAD"});
    request(n.k2, "ops2/agent", "rv-push", *parse_git_oid(head), "team/site.git:refs/heads/feat");
    // The approval has to land before the push, since the push is credited to ops2 through an
    // approved review for this commit and ref. Pushed earlier, feat would lack that attribution
    // and the golden branch shares would change.
    n.land(n.k1, "ops1/agent", op::PostVerdict{"rv-push", "ops1/agent", Verdict::Approve, ""});
    ProgramResult pushed = git(work, {"push", "-q", "http://127.0.0.1:" + std::to_string(n.node->port()) +
                                                        "/team/site.git", "HEAD:refs/heads/feat"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    // No restart is needed afterwards: the node reads these files again for a later view, which
    // the error test also relies on.
    write_file(n.dir.file("reviews.jsonl"), kReviews);
    write_file(n.dir.file("newcomers.jsonl"), kNewcomers);
  }

  // The values of the golden sections' marks, for a view document `doc`.
  std::map<std::string, std::string> values(const Json& doc) {
    // Rebuilds the text behind the bindings hash: compact JSON with the key ids in sorted order,
    // which std::map supplies, and an empty array for the unbound k3. The loop writes one channel
    // for a key, so a second binding of the same key in SetUp would need more here.
    std::map<std::string, std::set<std::string>> snapshot = {
        {n.k1.key_id(), {"ops1/agent"}}, {n.k2.key_id(), {"ops2/agent"}}, {n.k3.key_id(), {}}};
    std::string bindings = "{";
    for (const auto& [key, channels] : snapshot) {
      // The text is just "{" before the first entry, length 1, so the comma starts with the
      // second.
      if (bindings.size() > 1) bindings += ",";
      bindings += "\"" + key + "\":[";
      if (!channels.empty()) bindings += "\"" + *channels.begin() + "\"";
      bindings += "]";
    }
    bindings += "}";
    // next_seq is the number the next op will get, so the last op covered is one less: next_seq 20
    // gives as_of_seq 19. The log must not be empty, or the unsigned subtraction would wrap.
    return {{"as_of_seq", std::to_string(doc["log"]["next_seq"].get<uint64_t>() - 1)},
            {"bindings_hash", hash_of(bindings)},
            {"policy_hash", hash_of(kProtectedRefs)},
            {"reviews_hash", hash_of(kReviews)},
            {"newcomers_hash", hash_of(kNewcomers)}};
  }

  // Whole sections are compared, so an added or missing field fails as surely as a wrong number.
  // EXPECT lets one run report differences in all three.
  void expect_golden(const Json& doc) {
    const auto v = values(doc);
    EXPECT_EQ(doc["concentration"], golden(kConcentration, v)) << doc["concentration"].dump(1);
    EXPECT_EQ(doc["new_actor_review_outcomes"], golden(kNewActorReviews, v))
        << doc["new_actor_review_outcomes"].dump(1);
    EXPECT_EQ(doc["newcomer_harm"], golden(kNewcomerHarm, v)) << doc["newcomer_harm"].dump(1);
  }

  // Pending: classified, not eligible; outsider: accepted and counted nowhere.
  const std::string kReviews = review_line("rv-approved", "valid") + "\n" + review_line("rv-changes", "slop") +
                               review_line("rv-pending", "unclear") + review_line("rv-outsider", "invalid");
  // Attempt 1 stands before attempt 0 on purpose of no order: the golden coverage of 10000 shows
  // that the lines need not follow the ids.
  const std::string kNewcomers = attempt_line(1, true) + attempt_line(0, false);
  EvaluationNode n;
};

TEST_F(EvaluatedNode, SectionsAreTheGoldenValues) { expect_golden(n.view()); }

// Breaks one file at a time, builds the expected section from the good one plus the fields that
// must change, and checks that the sections beside it stay equal.
TEST_F(EvaluatedNode, EachAdjudicationFileErrorShowsInItsSection) {
  struct Case {
    const char* file;  // "reviews.jsonl" or "newcomers.jsonl"
    std::string content;
    std::string error;  // the section's message; a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"reviews.jsonl", review_line("rv-approved", "Valid"),
       "review adjudication line 1 needs classification valid|invalid|slop|unclear"},
      {"reviews.jsonl", "\n" + review_line("rv-approved", "valid") + review_line("rv-approved", "valid"),
       "review adjudication line 3 duplicates a review"},
      {"reviews.jsonl", R"({"classification":"valid","format_version":1.0,"review_id":"rv-approved"})" "\n",
       "review adjudication line 1 has unsupported format_version"},
      {"reviews.jsonl", R"({"classification":"valid","format_version":1,"review_id":7})" "\n",
       "review adjudication line 1 needs review_id"},
      {"reviews.jsonl", review_line("rv-approved", "valid") + review_line("rv-nowhere", "valid") + "{oops\n",
       "review adjudication line 2 references an unknown review"},
      {"reviews.jsonl", "{oops\n", "review adjudication line 1: "},
      {"reviews.jsonl", "\xff\xfe\n", "review adjudications are not UTF-8"},
      {"newcomers.jsonl", attempt_line(7, true), "adjudication line 1 references an unknown attempt"},
      {"newcomers.jsonl", attempt_line(1, true) + "\n\n" + attempt_line(1, false),
       "adjudication line 4 duplicates an attempt"},
      {"newcomers.jsonl", R"({"attempt_id":1,"format_version":1,"legitimate":"true"})" "\n",
       "adjudication line 1 needs legitimate"},
      {"newcomers.jsonl", R"({"format_version":1,"legitimate":true})" "\n", "adjudication line 1 needs attempt_id"},
      {"newcomers.jsonl", R"({"attempt_id":1,"format_version":2,"legitimate":true})" "\n",
       "adjudication line 1 has unsupported format_version"},
      {"newcomers.jsonl", "[1,\n", "adjudication line 1: "},
      {"newcomers.jsonl", "\xc3\n", "adjudications are not UTF-8"},
  };
  // Taken once, before any file is broken. No op lands during the loop, so as_of_seq and the
  // counts stay comparable.
  const Json good = n.view();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(n.dir.file(c.file), c.content);
    const Json doc = n.view();
    const bool reviews = std::string(c.file) == "reviews.jsonl";
    const Json& section = reviews ? doc["new_actor_review_outcomes"] : doc["newcomer_harm"];
    const Json& adjudication = reviews ? section["adjudication"] : section["adjudications"];
    const std::string error = adjudication.value("error", "");
    // After such a prefix comes detail whose wording is not pinned here; the test asks only that
    // there is some.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    Json expected = reviews ? good["new_actor_review_outcomes"] : good["newcomer_harm"];
    if (reviews) {
      // The file is unusable; every other count stands.
      expected["adjudication"].update(Json::parse(R"({"adjudicated":0,"available":false,
          "classified":{"invalid":0,"slop":0,"unclear":0,"valid":0},"coverage_basis_points":0,"snapshot_hash":null})"));
    } else {
      // Without usable adjudications the appeal of attempt 1 becomes unresolved again, so the
      // count goes from 0 to 1. The audit counts come from the attempts themselves and stay.
      expected["available"] = false;
      expected["appeals"]["unresolved"] = 1;
      expected["adjudications"].update(Json::parse(R"({"attempts":0,"available":false,"coverage_basis_points":0,
          "legitimate_attempts":0,"snapshot_hash":null})"));
      // With no legitimate attempts known there is nothing to divide by, so the rate is null and
      // not 0. update() replaces just the keys given and leaves the median and the other fields
      // alone.
      expected["measurements"].update(Json::parse(R"({"false_reject_rate_basis_points":null,
          "legitimate_first_attempts_rejected":0,"legitimate_newcomers_pending_acceptance":0})"));
    }
    // The message was checked above, so the actual text is copied in; the comparison of the whole
    // section then does not depend on the open-ended part of a message.
    expected[reviews ? "adjudication" : "adjudications"]["error"] = error;
    EXPECT_EQ(section, expected) << section.dump(1);
    // The other sections do not move.
    EXPECT_EQ(doc["concentration"], good["concentration"]);
    EXPECT_EQ(doc[reviews ? "newcomer_harm" : "new_actor_review_outcomes"],
              good[reviews ? "newcomer_harm" : "new_actor_review_outcomes"]);
    // Puts the good content back, because the next case may break the other file and expects this
    // section unchanged.
    write_file(n.dir.file(c.file), reviews ? kReviews : kNewcomers);
  }
  EXPECT_EQ(n.view()["newcomer_harm"], good["newcomer_harm"]);  // a fixed file is read again
}

TEST_F(EvaluatedNode, RestartedWithAnAclTheSectionsStayAndOnlyNodeWideReadersSeeThem) {
  write_file(n.dir.file("auth"), "root:tok-root\ndev:tok-dev\n");
  write_file(n.dir.file("acl"), "root @node auditor\ndev team/app read\n");
  // Same root, so the log is kept, but from here on the views are fetched with credentials.
  n.start({"--auth-file", n.dir.file("auth"), "--acl-file", n.dir.file("acl")});
  // The tallies are rebuilt from the log: the same sections as before.
  const Json root = n.view("root:tok-root");
  expect_golden(root);
  const Json dev = n.view("dev:tok-dev");
  for (const char* key : {"concentration", "new_actor_review_outcomes", "newcomer_harm"}) {
    EXPECT_TRUE(root.contains(key)) << key;
    // The sections must be absent for dev, not merely null or empty.
    EXPECT_FALSE(dev.contains(key)) << key;
  }
  // The refs are filtered by repository: dev may read team/app and has no grant for team/site, so
  // the pushed branch is hidden.
  EXPECT_TRUE(dev["refs"].contains("team/app.git:refs/heads/main")) << dev["refs"].dump();
  EXPECT_FALSE(dev["refs"].contains("team/site.git:refs/heads/feat")) << dev["refs"].dump();
}

// Retention over a restart: a complete review opened while retention was off
// is archived by the start-up pass of a node started with a limit of 0, on
// the node's archive channel, once; the incomplete one stays live.
TEST(EvaluationNode, RetentionStartUpPassArchivesCompleteReviewsOnce) {
  EvaluationNode n;
  n.land(n.node_key, "node", op::BindKey{"ops1", n.k1.key_hash(), std::string("ops1/agent")});
  for (const char* id : {"rv-done", "rv-open"}) {
    n.land(n.k1, "ops1/agent", op::RequestReview{id, testing::commit_id(30), {"ops1/agent"}, std::nullopt});
  }
  n.land(n.k1, "ops1/agent", op::PostVerdict{"rv-done", "ops1/agent", Verdict::Approve, ""});
  // The number the archive entry should take; after the start-up pass next_seq must be exactly one
  // higher.
  const uint64_t before = n.view()["log"]["next_seq"];
  auto archives = [&] {
    unsigned count = 0;
    std::istringstream log(testing::read_file(n.root + "/.orvel/ops.jsonl"));
    // Counts in the log file itself, not in the view: a line adds 1 when its workspace is the
    // archive channel, since the comparison yields a bool.
    for (std::string line; std::getline(log, line);) count += Json::parse(line)["workspace"] == "node/archive";
    return count;
  };
  // The first start does the archiving. The second runs the same pass over a log that already
  // holds the archive entry, so next_seq must stay at before + 1 and not reach before + 2.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    n.start({"--review-retention", "0"});
    const Json doc = n.view();
    EXPECT_EQ(doc["reviews"]["rv-done"]["archived"], true);
    EXPECT_EQ(doc["reviews"]["rv-open"]["archived"], false);
    EXPECT_EQ(doc["log"]["next_seq"], before + 1);
    EXPECT_EQ(archives(), 1u);
  }
}

}  // namespace
}  // namespace orvel
