// Node-authored ops and the hook callbacks, through a running sequencer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/platform/hook_callbacks.h"
#include "node/platform/node_ops.h"
#include "node/platform/writer_failure_reply.h"
#include "platform_rig.h"
#include "support/fault_file_system.h"

namespace orvel::testing {
namespace {

const std::string kZero(40, '0');
std::string hex_of(unsigned n) { return *git_oid_hex(commit_id(n)); }

std::string body(const std::string& ref, const std::string& old_oid, const std::string& new_oid,
                 const std::string& extra = R"("user":"alice","cert_status":"","signer":"")") {
  return R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + old_oid + R"(","new":")" + new_oid +
         R"(",)" + extra + "}";
}

class CallbackTest : public ::testing::Test {
 protected:
  ApiReply update(const std::string& b) { return handle_git_update(*rig.platform, services, b); }
  ApiReply abort_update(const std::string& b) { return handle_git_abort(*rig.platform, services, b); }
  static std::string error_of(const ApiReply& r) { return nlohmann::json::parse(r.body)["error"]; }
  static std::string code_of(const ApiReply& r) { return nlohmann::json::parse(r.body)["code"]; }

  PlatformRig rig;
  GovernanceServices services = default_governance_services();
};

TEST_F(CallbackTest, NodeAuthoredOpsCarryTheNodeScopeAndVerify) {
  // Empty log: a scope with the node only.
  OpScope first = current_op_scope(*rig.platform);
  EXPECT_EQ(first.node, blake3_content_hash(rig.node.public_key()));
  EXPECT_FALSE(first.head.has_value());
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  OpScope a = current_op_scope(*rig.platform), b = current_op_scope(*rig.platform);
  EXPECT_EQ(a, b);
  ASSERT_TRUE(a.head.has_value());

  KeyRing ring;
  ASSERT_TRUE(register_key(ring, rig.node.public_key()));
  for (const LandedRecord& r : rig.landed()) {
    ASSERT_TRUE(r.entry.author_sig);
    EXPECT_TRUE(verify_payload_signature(ring, r.channel, r.entry.payload, *r.entry.author_sig));
    ASSERT_TRUE(r.op.scope);
    EXPECT_EQ(r.op.scope->node, rig.node.key_hash());
  }
}

TEST_F(CallbackTest, PushedRefsAreSignedOnThePushersChannel) {
  struct Case {
    std::string extra;
    std::string channel;
    OpProvenance provenance;
  };
  const Case cases[] = {
      {R"("user":"alice","cert_status":"","signer":"")", "git/alice", OpProvenance::PushTransport},
      {R"("user":"alice","cert_status":"G","signer":"ops/alice")", "key/ops/alice", OpProvenance::PushCertified},
      {R"("user":"alice","cert_status":"G","signer":"")", "git/alice", OpProvenance::PushTransport},
      {R"("user":"alice","cert_status":"B","signer":"ops/alice")", "git/alice", OpProvenance::PushTransport},
      {R"("user":"alice")", "git/alice", OpProvenance::PushTransport},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::string ref = "refs/heads/b" + std::to_string(n);
    ApiReply reply = update(body(ref, kZero, hex_of(++n), c.extra));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    const LandedRecord last = rig.landed().back();
    EXPECT_EQ(last.channel, c.channel);
    EXPECT_EQ(last.op.provenance, c.provenance);
    const auto* set = std::get_if<op::SetRef>(&last.op.kind);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->name, "team/site.git:" + ref);
    EXPECT_EQ(set->commit, commit_id(n));
    EXPECT_FALSE(set->prev.has_value());
  }
}

TEST_F(CallbackTest, UpdatesMoveAndDeleteRefsWithTheirPrev) {
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  ASSERT_EQ(update(body("refs/heads/main", hex_of(1), hex_of(2))).status, 200);
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/main"), commit_id(2));
  // A stale old id is the view's compare-and-swap refusal, passed on.
  ApiReply stale = update(body("refs/heads/main", hex_of(1), hex_of(3)));
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(code_of(stale), "stale_head");
  ASSERT_EQ(update(body("refs/heads/main", hex_of(2), kZero)).status, 200);
  EXPECT_EQ(rig.refs().count("team/site.git:refs/heads/main"), 0u);
  const LandedRecord last = rig.landed().back();
  const auto* deleted = std::get_if<op::DeleteRef>(&last.op.kind);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->prev, commit_id(2));
}

TEST_F(CallbackTest, BadIdsAndMalformedBodies) {
  struct Case {
    std::string body;
    std::string code;
    std::string error_prefix;
  };
  const Case cases[] = {
      {body("refs/heads/main", "", hex_of(1)), "unclassified", "bad old oid"},
      {body("refs/heads/main", kZero, std::string(39, 'a')), "unclassified", "bad new oid"},
      {body("refs/heads/main", kZero, std::string(40, 'g')), "unclassified", "bad new oid"},
      {"not json", "malformed_request", "request body is not valid JSON: "},
      {"{\"repo\":\"a\"} x", "malformed_request", "request body is not valid JSON: "},
      {body("refs/heads/main", kZero, hex_of(1), R"("user":"alice","user":"root")"), "malformed_request",
       "the key `user` appears more than once"},
      {body("refs/heads/main", kZero, hex_of(1), R"("user":"alice","signer":"a","signer":"b")"), "malformed_request",
       "the key `signer` appears more than once"},
      {body(R"(refs/heads/a\"b)", kZero, hex_of(1)), "malformed_request", "the repository or ref name holds"},
      {body(R"(refs/heads/a\\b)", kZero, hex_of(1)), "malformed_request", "the repository or ref name holds"},
      {body(R"(refs/heads/a\u0007b)", kZero, hex_of(1)), "malformed_request", "the repository or ref name holds"},
      {R"({"repo":"te\"am.git","refname":"refs/heads/x","old":")" + kZero + R"(","new":")" + hex_of(1) + "\"}",
       "malformed_request", "the repository or ref name holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiReply reply = update(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code_of(reply), c.code);
    EXPECT_EQ(error_of(reply).rfind(c.error_prefix, 0), 0u) << error_of(reply);
  }
  EXPECT_TRUE(rig.landed().empty());
  // A field that is not a string reads as empty.
  ApiReply numeric = update(R"({"repo":"team/site.git","refname":"refs/heads/x","old":0,"new":")" + hex_of(1) + "\"}");
  EXPECT_EQ(error_of(numeric), "bad old oid");
}

// A branch named HEAD would stand in for the repository's HEAD whenever the
// branch HEAD names does not exist, and one named `@` is read by git as HEAD:
// each is refused before anything lands, as is a proposal onto it. Names that
// only begin alike, or hold `@` among other characters, are ordinary.
TEST_F(CallbackTest, ABranchNamedHeadIsRefused) {
  struct Case {
    std::string ref;
    std::string error_prefix;  // empty: lands
  };
  const Case cases[] = {
      {"refs/heads/HEAD", "no branch is named `HEAD`: git reads that name as the repository's own HEAD"},
      {"refs/for/HEAD/fix", "no proposal targets a branch named `HEAD`"},
      {"refs/for/HEAD", "no proposal targets a branch named `HEAD`"},
      {"refs/heads/@", "no branch is named `@`: git reads `@` as HEAD"},
      {"refs/for/@/fix", "no proposal targets a branch named `@`"},
      {"refs/heads/HEADS", ""},
      {"refs/heads/a@b", ""},
      {"refs/heads/topic/@", ""},
      {"refs/heads/topic/HEAD", ""},
      {"refs/tags/HEAD-1", ""},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const size_t before = rig.landed().size();
    ApiReply reply = update(body(c.ref, kZero, hex_of(++n)));
    if (c.error_prefix.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code_of(reply), "malformed_request");
    EXPECT_EQ(error_of(reply).rfind(c.error_prefix, 0), 0u) << error_of(reply);
    // The hook shows the text up to its first double quote.
    EXPECT_EQ(error_of(reply).find('"'), std::string::npos);
    EXPECT_EQ(rig.landed().size(), before);
  }
}

TEST_F(CallbackTest, ProposalsOpenOneReviewEach) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(update(body("refs/for/main/fix", kZero, hex_of(1))).status, 200);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "orvel: review for-main-fix opened unassigned: no reviewer pool configured\n");
  ASSERT_TRUE(rig.has_review("for-main-fix"));
  EXPECT_EQ(rig.refs().at("team/site.git:refs/for/main/fix"), commit_id(1));
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), 2u);
  const auto* review = std::get_if<op::RequestReview>(&landed[1].op.kind);
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->target, commit_id(1));
  EXPECT_EQ(review->target_ref, "team/site.git:refs/heads/main");
  EXPECT_TRUE(review->reviewers.empty());
  EXPECT_EQ(landed[1].channel, "git/alice");

  // A second push to the same proposal moves the ref and opens nothing.
  ASSERT_EQ(update(body("refs/for/main/fix", hex_of(1), hex_of(2))).status, 200);
  EXPECT_EQ(rig.landed().size(), 3u);
  // Topics of several pieces.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(update(body("refs/for/main/team/fix", kZero, hex_of(3))).status, 200);
  // An empty piece is a name git cannot store: refused before any review.
  EXPECT_EQ(update(body("refs/for/dev//fix", kZero, hex_of(4))).status, 400);
  EXPECT_FALSE(rig.has_review("for-dev-fix"));
  ASSERT_EQ(update(body("refs/for/dev/fix", kZero, hex_of(4))).status, 200);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rig.has_review("for-main-team-fix"));
  EXPECT_TRUE(rig.has_review("for-dev-fix"));
  // Deleting a proposal ref leaves its review alone.
  ASSERT_EQ(update(body("refs/for/main/fix", hex_of(2), kZero)).status, 200);
  EXPECT_TRUE(rig.has_review("for-main-fix"));
  EXPECT_EQ(rig.refs().count("team/site.git:refs/for/main/fix"), 0u);
}

TEST_F(CallbackTest, ProposalNamesAreCheckedBeforeAnythingLands) {
  const std::pair<std::string, std::string> cases[] = {
      {"refs/for/main", "push to refs/for/<branch>/<topic>, not refs/for/main: a topic is what makes this proposal "
                        "yours rather than one ref shared by everyone proposing onto that branch"},
      {"refs/for/main/", "push to refs/for/<branch>/<topic>, not refs/for/main/: a topic"},
      {"refs/for/.hidden/fix", "`.hidden` is not a branch name this node can land on"},
      {"refs/for/ma+in/fix", "`ma+in` is not a branch name this node can land on"},
      {"refs/for/main/fi+x", "`fi+x` holds characters a review id cannot: use letters, digits, `-`, `_` or `.`"},
  };
  for (const auto& [ref, error] : cases) {
    SCOPED_TRACE(ref);
    ApiReply reply = update(body(ref, kZero, hex_of(1)));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply).rfind(error, 0), 0u) << error_of(reply);
  }
  EXPECT_TRUE(rig.landed().empty());
}

TEST_F(CallbackTest, AbortsMoveEachAcceptedUpdateBack) {
  // A creation is retracted by deleting the ref.
  const std::string created = body("refs/heads/new", kZero, hex_of(1));
  ASSERT_EQ(update(created).status, 200);
  ASSERT_EQ(abort_update(created).status, 200);
  EXPECT_EQ(rig.refs().count("team/site.git:refs/heads/new"), 0u);
  const LandedRecord retraction = rig.landed().back();
  const auto* del = std::get_if<op::DeleteRef>(&retraction.op.kind);
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->prev, commit_id(1));

  // A move is retracted by moving back.
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(2))).status, 200);
  const std::string moved = body("refs/heads/main", hex_of(2), hex_of(3));
  ASSERT_EQ(update(moved).status, 200);
  ASSERT_EQ(abort_update(moved).status, 200);
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/main"), commit_id(2));

  // A deletion is retracted by recreating the ref, which must expect no
  // value rather than the all-zero id.
  const std::string deleted = body("refs/heads/main", hex_of(2), kZero);
  ASSERT_EQ(update(deleted).status, 200);
  ApiReply back = abort_update(deleted);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/main"), commit_id(2));
  const LandedRecord recreation = rig.landed().back();
  const auto* set = std::get_if<op::SetRef>(&recreation.op.kind);
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->prev.has_value());

  EXPECT_EQ(error_of(abort_update(body("refs/heads/x", kZero, "zz"))), "bad new oid");
  EXPECT_EQ(error_of(abort_update(body("refs/heads/x", "zz", hex_of(1)))), "bad old oid");
}

TEST_F(CallbackTest, TheLandingGateRefusalReachesTheHook) {
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(1))).status, 200);
  write_file(rig.dir.file("protected"), "team/site.git:refs/heads/main\n");
  rig.platform->install_protected_refs(rig.dir.file("protected"));
  rig.platform->cells.require_review->store(true);
  const size_t before = rig.landed().size();
  ApiReply refused = update(body("refs/heads/main", hex_of(1), hex_of(2)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "review_required");
  ApiReply undeletable = update(body("refs/heads/main", hex_of(1), kZero));
  EXPECT_EQ(code_of(undeletable), "ref_undeletable");
  EXPECT_EQ(rig.landed().size(), before);
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/main"), commit_id(1));
  EXPECT_EQ(update(body("refs/heads/topic", kZero, hex_of(1))).status, 200);
}

// A push whose ref update cannot be written is refused with a 503 the hook
// prints as it stands: nothing is wrong with the push, and it may be retried
// once the node is back.
TEST(CallbackOnAFailedLog, IsAnswered503WithRetryAfterAndThePlainText) {
  struct Case {
    int error;
    std::string text;  // what the error says, or holds for another failure than a full disk
  };
  const Case cases[] = {
      {ENOSPC, "the op log cannot be written: no space left on device"},
      {EIO, OpLogError::from_io(IoError::from_errno(EIO)).debug()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FaultFileSystem fs;
    PlatformRig rig(fs);
    GovernanceServices services = default_governance_services();
    ASSERT_EQ(handle_git_update(*rig.platform, services, body("refs/heads/main", kZero, hex_of(1))).status, 200);

    fs.fail(FsOp::Write, 1, c.error);
    ApiReply refused = handle_git_update(*rig.platform, services, body("refs/heads/main", hex_of(1), hex_of(2)));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.retry_after_secs, std::optional<uint64_t>(30));
    nlohmann::json answer = nlohmann::json::parse(refused.body);
    EXPECT_EQ(answer["code"], "unclassified");
    if (c.error == ENOSPC) EXPECT_EQ(answer["error"], c.text);
    else EXPECT_NE(answer["error"].get<std::string>().find(c.text), std::string::npos) << answer["error"];
    EXPECT_EQ(answer["next"], kWriterFailureHint);
    // The writer has stopped: later updates are the node's trouble too.
    ApiReply later = handle_git_update(*rig.platform, services, body("refs/heads/topic", kZero, hex_of(1)));
    EXPECT_EQ(later.status, 503);
    EXPECT_EQ(nlohmann::json::parse(later.body)["error"], "log is not durable: writer stopped accepting");
  }
}

}  // namespace
}  // namespace orvel::testing
