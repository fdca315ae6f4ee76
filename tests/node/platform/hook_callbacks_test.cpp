// Node-authored ops and the hook callbacks, through a running sequencer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/git_names.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/node_ops.h"
#include "node/platform/push_ledger.h"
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

// A body of the hook's push form: every update [old, new, ref].
std::string push_body(const std::vector<std::array<std::string, 3>>& updates,
                      const std::string& fields = R"("repo":"team/site.git","user":"alice","cert_status":"","signer":"")") {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [old_oid, new_oid, ref] : updates) list.push_back({old_oid, new_oid, ref});
  return "{" + fields + R"(,"updates":)" + list.dump() + "}";
}

// `n` new tags refs/tags/t0 .. t(n-1), each on its own commit.
std::vector<std::array<std::string, 3>> new_tags(unsigned n) {
  std::vector<std::array<std::string, 3>> out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back({kZero, hex_of(i + 1), "refs/tags/t" + std::to_string(i)});
  }
  return out;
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

// The hook's push form: every ref lands, in git's order, signed as one
// update of the older form would be; more refs than a sequencer round holds
// go in several rounds of one group.
TEST_F(CallbackTest, APushLandsEveryRefInItsOrder) {
  const unsigned n = 3 * kPushOpsPerRound / 2 + 7;
  ApiReply reply = update(push_body(new_tags(n)));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  const std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), n);
  for (unsigned i = 0; i < n; ++i) {
    const auto* set = std::get_if<op::SetRef>(&landed[i].op.kind);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->name, "team/site.git:refs/tags/t" + std::to_string(i));
    EXPECT_EQ(set->commit, commit_id(i + 1));
    EXPECT_EQ(landed[i].channel, "git/alice");
    EXPECT_EQ(landed[i].op.provenance, OpProvenance::PushTransport);
  }
  EXPECT_EQ(rig.refs().size(), n);
}

// An update of the older form (one ref a request, from a hook an older build
// wrote) lands the same op as the same update inside a push.
TEST_F(CallbackTest, AnUpdateOfTheOlderFormLandsAsInAPush) {
  const std::string certified = R"("user":"alice","cert_status":"G","signer":"ops/alice")";
  ASSERT_EQ(update(body("refs/heads/old-form", kZero, hex_of(1), certified)).status, 200);
  ASSERT_EQ(update(body("refs/heads/counted", kZero, hex_of(2), certified + R"(,"count":"1","index":"1")")).status,
            200);
  ASSERT_EQ(update(push_body({{kZero, hex_of(3), "refs/heads/push-form"}},
                             R"("repo":"team/site.git",)" + certified))
                .status,
            200);
  const std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), 3u);
  for (const LandedRecord& r : landed) {
    EXPECT_EQ(r.channel, "key/ops/alice");
    EXPECT_EQ(r.op.provenance, OpProvenance::PushCertified);
    ASSERT_TRUE(std::holds_alternative<op::SetRef>(r.op.kind));
  }
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/old-form"), commit_id(1));
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/push-form"), commit_id(3));
}

// One refused update refuses the whole push: whether it is refused before
// anything is sequenced or by the sequencer among the others, the view ends
// as it was, and the answer names that ref.
TEST_F(CallbackTest, APushWithOneRefusedUpdateLandsNone) {
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(900))).status, 200);
  ASSERT_EQ(update(body("refs/heads/dir", kZero, hex_of(901))).status, 200);
  struct Case {
    std::array<std::string, 3> bad;
    size_t at;  // where in the 500 tags it goes
    std::string code;
    std::string error_prefix;
    bool sequenced;  // the tags before it were sequenced, then moved back
  };
  const Case cases[] = {
      {{kZero, hex_of(1), "refs/heads/HEAD"}, 500, "malformed_request", "no branch is named `HEAD`", false},
      {{kZero, "xyz", "refs/heads/bad-id"}, 0, "unclassified", "bad new oid", false},
      {{kZero, hex_of(1), "refs/for/main"}, 250, "unclassified", "push to refs/for/<branch>/<topic>", false},
      {{kZero, hex_of(1), "refs/tags/t7/inside"}, 500, "malformed_request", "refs/tags/t7/inside cannot be created",
       false},
      {{kZero, hex_of(1), "refs/heads/dir/sub"}, 3, "malformed_request", "refs/heads/dir/sub cannot be created",
       false},
      {{kZero, hex_of(1), "refs/heads/a..b"}, 500, "malformed_op", "the op names a ref git cannot store", true},
      {{hex_of(1), hex_of(2), "refs/heads/main"}, 500, "stale_head", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad[2]);
    std::vector<std::array<std::string, 3>> updates = new_tags(500);
    updates.insert(updates.begin() + static_cast<std::ptrdiff_t>(c.at), c.bad);
    const std::map<std::string, ContentHash> before = rig.refs();
    const size_t landed_before = rig.landed().size();
    ApiReply refused = update(push_body(updates));
    EXPECT_EQ(refused.status, 400);
    const nlohmann::json answer = nlohmann::json::parse(refused.body);
    EXPECT_EQ(answer["code"], c.code) << refused.body;
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << refused.body;
    EXPECT_EQ(answer["refname"], c.bad[2]);
    EXPECT_EQ(rig.refs(), before);
    // Moved back as one group, or never sequenced at all.
    EXPECT_EQ(rig.landed().size(), landed_before + (c.sequenced ? 2 * c.at : 0));
  }
}

// An update naming a ref git holds as a symbolic ref (git would move its
// target, a ref no rule judged) refuses the whole push before anything is
// sequenced, naming the target; so does a name git's file for which cannot
// be read, and the older one-update form alike.
TEST_F(CallbackTest, AnUpdateNamingASymbolicRefLandsNothing) {
  ASSERT_EQ(update(body("refs/heads/main", kZero, hex_of(900))).status, 200);
  ASSERT_EQ(update(body("refs/heads/alias-was-plain", kZero, hex_of(900))).status, 200);
  rig.platform->symbolic_ref_in_git = [](std::string_view repo,
                                         std::string_view ref) -> Result<std::optional<std::string>, std::string> {
    EXPECT_EQ(repo, "team/site.git");
    if (ref == "refs/heads/alias" || ref == "refs/heads/alias-was-plain") return std::optional<std::string>("refs/heads/main");
    if (ref == "refs/heads/odd") return Err(std::string("refs/heads/odd is not a regular file"));
    return std::optional<std::string>();
  };
  const struct {
    std::array<std::string, 3> bad;
    std::string code;
    std::string error_prefix;
  } cases[] = {
      {{hex_of(900), hex_of(1), "refs/heads/alias"}, "malformed_request",
       "refs/heads/alias is a symbolic ref to refs/heads/main in git, not a ref of its own"},
      {{hex_of(900), kZero, "refs/heads/alias"}, "malformed_request",
       "refs/heads/alias is a symbolic ref to refs/heads/main in git"},
      {{kZero, hex_of(1), "refs/heads/alias"}, "malformed_request",
       "refs/heads/alias is a symbolic ref to refs/heads/main in git"},
      {{hex_of(900), kZero, "refs/heads/alias-was-plain"}, "malformed_request",
       "refs/heads/alias-was-plain is a symbolic ref to refs/heads/main in git"},
      {{kZero, hex_of(1), "refs/heads/odd"}, "unclassified",
       "the node cannot tell which ref git would move for refs/heads/odd: refs/heads/odd is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad[2] + (c.bad[1] == kZero ? " deleted" : " set"));
    std::vector<std::array<std::string, 3>> updates = new_tags(50);
    updates.insert(updates.begin() + 25, c.bad);
    const std::map<std::string, ContentHash> before = rig.refs();
    const size_t landed_before = rig.landed().size();
    ApiReply refused = update(push_body(updates));
    EXPECT_EQ(refused.status, 400);
    const nlohmann::json answer = nlohmann::json::parse(refused.body);
    EXPECT_EQ(answer["code"], c.code) << refused.body;
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << refused.body;
    EXPECT_EQ(answer["refname"], c.bad[2]);
    EXPECT_EQ(answer["update"], 26);
    EXPECT_EQ(rig.refs(), before);
    EXPECT_EQ(rig.landed().size(), landed_before);

    ApiReply one = update(body(c.bad[2], c.bad[0], c.bad[1]));
    EXPECT_EQ(one.status, 400);
    EXPECT_EQ(error_of(one).rfind(c.error_prefix, 0), 0u) << one.body;
    EXPECT_EQ(rig.refs(), before);
  }
  // The target itself takes the push.
  EXPECT_EQ(update(push_body({{hex_of(900), hex_of(901), "refs/heads/main"}})).status, 200);
}

// Above --push-ref-limit a push is refused on its count, before anything is
// sequenced; the answer names its first ref and the limit.
TEST_F(CallbackTest, APushAboveTheRefLimitLandsNothing) {
  rig.platform->push_ref_limit = 5;
  ApiReply at_limit = update(push_body(new_tags(5)));
  ASSERT_EQ(at_limit.status, 200) << at_limit.body;
  std::vector<std::array<std::string, 3>> six = new_tags(6);
  for (auto& u : six) u[2] += "-again";
  const size_t landed = rig.landed().size();
  ApiReply refused = update(push_body(six));
  EXPECT_EQ(refused.status, 400);
  const nlohmann::json answer = nlohmann::json::parse(refused.body);
  EXPECT_EQ(answer["code"], "quota_exceeded");
  EXPECT_EQ(answer["error"], "this push updates 6 refs, more than the 5 this node takes in one push "
                             "(--push-ref-limit); nothing was recorded");
  EXPECT_EQ(answer["refname"], "refs/tags/t0-again");
  EXPECT_EQ(rig.landed().size(), landed);
}

// A push the node cannot note in its journal is refused before anything is
// sequenced: a node killed afterwards could not have undone it.
TEST_F(CallbackTest, APushTheNodeCannotJournalLandsNothing) {
  rig.platform->op_log_path = rig.log_path;
  write_file(rig.dir.file("pushes"), "a file where the journal's directory goes\n");
  ApiReply refused = update(push_body(new_tags(3)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused).rfind("the node could not note this push before recording it: ", 0), 0u)
      << refused.body;
  EXPECT_TRUE(rig.landed().empty());

  std::filesystem::remove(rig.dir.file("pushes"));
  ASSERT_EQ(update(push_body(new_tags(3))).status, 200);
  EXPECT_EQ(rig.landed().size(), 3u);
  EXPECT_TRUE(std::filesystem::is_empty(rig.dir.file("pushes")));
}

TEST_F(CallbackTest, AMisshapenPushIsRefusedBeforeAnythingLands) {
  const std::string fields = R"("repo":"team/site.git","user":"alice")";
  const std::string good = R"([")" + kZero + R"(",")" + hex_of(1) + R"(","refs/heads/x"])";
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"{" + fields + R"(,"updates":{}})", "`updates` is a list of the push's updates"},
      {"{" + fields + R"(,"updates":[)" + good + R"(,"refs/heads/y"]})", "`updates` is a list of the push's updates"},
      {"{" + fields + R"(,"updates":[[")" + kZero + R"(","refs/heads/y"]]})", "`updates` is a list"},
      {"{" + fields + R"(,"updates":[[")" + kZero + R"(",")" + hex_of(1) + R"(","refs/heads/y","z"]]})",
       "`updates` is a list"},
      {"{" + fields + R"(,"updates":[[")" + kZero + R"(",1,"refs/heads/y"]]})", "`updates` is a list"},
      {"{" + fields + R"(,"updates":[)" + good + R"(],"updates":[]})", "the key `updates` appears more than once"},
      {"{" + fields + R"(,"user":"root","updates":[)" + good + "]}", "the key `user` appears more than once"},
      {"{" + fields + R"(,"updates":[[")" + kZero + R"(",")" + hex_of(1) + R"(","refs/heads/a\"b"]]})",
       "the repository or ref name holds"},
      {"{" + fields + R"(,"updates":[[")" + kZero + R"(",")" + hex_of(1) + R"(","refs/heads/a\nb"]]})",
       "the repository or ref name holds"},
      {"{" + fields + R"(,"updates":[)" + good + "]", "request body is not valid JSON: "},
      {"{" + fields + R"(,"updates":[)" + good + R"(,]})", "request body is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiReply reply = update(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(code_of(reply), "malformed_request");
    EXPECT_EQ(error_of(reply).rfind(c.error_prefix, 0), 0u) << error_of(reply);
  }
  EXPECT_TRUE(rig.landed().empty());
  // Past what the parser keeps, updates are counted, not kept (nor checked).
  Result<std::optional<PushUpdates>, std::string> counted =
      parse_push_updates("{" + fields + R"(,"updates":[)" + good + "," + good + R"(,["not","an","update",4]]})", 2);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ((*counted)->count, 3u);
  EXPECT_EQ((*counted)->updates.size(), 2u);
  // A body without `updates` is not the push form.
  Result<std::optional<PushUpdates>, std::string> single = parse_push_updates(body("refs/heads/x", kZero, hex_of(1)), 2);
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->has_value());
}

// A push's proposals open their reviews once every ref of it landed, one
// each. Two refs of one branch whose topics join to one review id refuse the
// push, naming the other, before anything lands; a proposal of another
// branch whose id is the same takes the next of the chain.
TEST_F(CallbackTest, APushOpensOneReviewPerNewProposal) {
  ApiReply clash = update(push_body({{kZero, hex_of(1), "refs/for/main/a/b"},
                                     {kZero, hex_of(2), "refs/heads/topic"},
                                     {kZero, hex_of(3), "refs/for/main/a-b"}}));
  EXPECT_EQ(clash.status, 400);
  EXPECT_NE(clash.body.find("refs/for/main/a-b would share the review for-main-a-b with refs/for/main/a/b"),
            std::string::npos)
      << clash.body;
  EXPECT_NE(clash.body.find("review_state"), std::string::npos) << clash.body;
  EXPECT_TRUE(rig.landed().empty());

  ::testing::internal::CaptureStderr();
  ApiReply reply = update(push_body({{kZero, hex_of(1), "refs/for/main/a/b"},
                                     {kZero, hex_of(2), "refs/heads/topic"},
                                     {kZero, hex_of(4), "refs/for/dev/fix"}}));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(log, "orvel: review for-main-a-b opened unassigned: no reviewer pool configured\n"
                 "orvel: review for-dev-fix opened unassigned: no reviewer pool configured\n");
  std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(std::holds_alternative<op::RequestReview>(landed[i].op.kind));
  const auto* first = std::get_if<op::RequestReview>(&landed[3].op.kind);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "for-main-a-b");
  EXPECT_EQ(first->target, commit_id(1));
  EXPECT_EQ(first->target_ref, "team/site.git:refs/heads/main");
  EXPECT_TRUE(rig.has_review("for-dev-fix"));

  // The branch main-a, topic b: the same id, another target.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(update(push_body({{kZero, hex_of(5), "refs/for/main-a/b"}})).status, 200);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "orvel: review for-main-a-b~2 opened unassigned: no reviewer pool configured\n");
  landed = rig.landed();
  const auto* second = std::get_if<op::RequestReview>(&landed.back().op.kind);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "for-main-a-b~2");
  EXPECT_EQ(second->target_ref, "team/site.git:refs/heads/main-a");
}

// A push whose hook names the receive-pack running it (git over ssh, no push
// id) is handed to the watch, to be settled once that git has ended; its
// reviews open with the accepted push, before the hook is answered. A pid
// the node cannot follow to its end (no receive-pack: a reused pid, a hook
// in another process namespace; a receive-pack already ended, a zombie or
// no process at all) is refused before anything is sequenced: nothing the
// node records could be settled against that git.
TEST_F(CallbackTest, OnlyAPushWhoseReceivePackTheNodeCanWatchIsRecorded) {
  rig.platform->push_ledger = std::make_shared<PushLedger>();
  std::vector<std::string> watched;
  rig.platform->settle_when_git_ends = [&](UniqueFd git, const std::string& push) {
    EXPECT_TRUE(git);
    watched.push_back(push);
  };
  // A process that runs as git's receive-pack would, by name.
  const pid_t receive_pack = ::fork();
  if (receive_pack == 0) {
    ::execlp("bash", "bash", "-c", "exec -a git-receive-pack sleep 60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(receive_pack, 0);
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(receive_pack) + "/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    if (first == "git-receive-pack") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A receive-pack killed while its hook waited, not yet reaped: a zombie.
  const pid_t zombie = ::fork();
  if (zombie == 0) {
    ::execlp("bash", "bash", "-c", "exec -a git-receive-pack sleep 60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(zombie, 0);
  ::kill(zombie, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  struct Case {
    const char* what;
    int pid;
    bool recorded;
  } cases[] = {
      {"a receive-pack", receive_pack, true},
      {"a process that is no receive-pack", ::getpid(), false},
      {"a receive-pack that has ended (a zombie)", zombie, false},
      {"no process", 0x3ffffff0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string review = "for-main-w" + std::to_string(n);
    const std::string ref = "refs/for/main/w" + std::to_string(n);
    const std::string fields = R"("repo":"team/site.git","user":"alice","cert_status":"","signer":"","receive_pack":")" +
                               std::to_string(c.pid) + "\"";
    ::testing::internal::CaptureStderr();
    const ApiReply reply = update(push_body({{kZero, hex_of(10 + n), ref}}, fields));
    ::testing::internal::GetCapturedStderr();
    if (c.recorded) {
      ASSERT_EQ(reply.status, 200) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_NE(reply.body.find("cannot follow the git that runs this push: process " + std::to_string(c.pid)),
                std::string::npos)
          << reply.body;
    }
    EXPECT_EQ(watched.size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(rig.has_review(review), c.recorded);
    EXPECT_EQ(rig.platform->cells.view->lock().view().refs.count("team/site.git:" + ref), c.recorded ? 1u : 0u);
    watched.clear();
    ++n;
  }
  ::kill(receive_pack, SIGKILL);
  ::waitpid(receive_pack, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

// The bound the node reads the hook's request under holds a push of
// --push-ref-limit updates with every name at its longest and escaped, as
// the hook writes it, and is never below the API's own.
TEST(HookBodyLimit, HoldsTheLongestPushTheLimitAllows) {
  for (uint64_t limit : {uint64_t{1}, uint64_t{100}}) {
    SCOPED_TRACE(limit);
    const std::string longest_ref = "refs/heads/" + std::string(kMaxRefNameBytes - 11, '"');
    std::string escaped;
    for (char c : longest_ref) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string id(64, 'a');
    const std::string field(4096, 'u');
    std::string body = R"({"repo":")" + field + R"(","user":")" + field + R"(","cert_status":"G","signer":")" + field +
                       R"(","push":")" + std::string(32, 'f') + R"(","updates":[)";
    for (uint64_t i = 0; i < limit; ++i) {
      body += (i ? ",\n" : "") + std::string(R"([")") + id + R"(",")" + id + R"(",")" + escaped + R"("])";
    }
    body += "\n]}";
    EXPECT_LE(body.size(), hook_body_limit(1024, limit));
  }
  EXPECT_EQ(hook_body_limit(uint64_t{1} << 40, 10), uint64_t{1} << 40);
  EXPECT_EQ(hook_body_limit(0, UINT64_MAX), UINT64_MAX);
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
