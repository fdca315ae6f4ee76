// The log and git agree after every write, through the real node:
//   - a ref moved through the API reaches git: a reviewed change landed with
//     a signed Submit on a protected branch is in a fresh clone at once, and
//     the next push builds on it; a SetRef naming a commit git does not have
//     is refused and leaves git alone;
//   - a push git would refuse after the pre-receive hook (a ref that is a
//     directory of another, a name part too long for a file) is refused by
//     the hook, so nothing lands in the log either; one git fails for any
//     other reason after the hook (here a lock it cannot take) is moved back
//     in the log once git has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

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
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

constexpr const char* kAppMain = "team/app.git:refs/heads/main";

// A node whose key the test holds (seed 1, so it can bind keys), three
// agents of three operators, main of team/app.git protected with review
// required, and bob and carol in the reviewer pool.
class LandingNode : public ::testing::Test {
 protected:
  LandingNode() : node_key(1), alice(21), bob(22), carol(23) {}

  void SetUp() override {
    root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "ops/alice " + alice.public_hex() + "\nbob/x " + bob.public_hex() + "\ncarol/y " +
                                     carol.public_hex() + "\n");
    write_file(dir.file("protected"), "team/app.git:refs/heads/main\n");
    write_file(dir.file("pool"), "bob/x\ncarol/y\n");
    node = std::make_unique<ServingNode>(std::vector<std::string>{root, "0", "--keys-file", dir.file("keys"),
                                                                  "--create", "team/app.git", "--protected-refs",
                                                                  dir.file("protected"), "--require-review",
                                                                  "--reviewers-file", dir.file("pool")},
                                         dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
    land(node_key, "node", op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")});
    land(node_key, "node", op::BindKey{"bob", bob.key_hash(), std::string("bob/x")});
    land(node_key, "node", op::BindKey{"carol", carol.key_hash(), std::string("carol/y")});

    work = dir.file("work");
    git("", {"init", "-q", work});
    git(work, {"commit", "-q", "--allow-empty", "-m", "one"});
    ProgramResult pushed = git(work, {"push", "-q", url(), "HEAD:refs/heads/topic"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }

  HttpReply submit(const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json body = {{"channel", channel},
                       {"payload_hex", hex_lower(payload)},
                       {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  }
  void land(const Signer& signer, const std::string& channel, OpKind kind) {
    HttpReply r = submit(signer, channel, std::move(kind));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string git_main() { return git_out(root + "/team/app.git", {"rev-parse", "--verify", "-q", "refs/heads/main"}); }

  void expect_agreement() {
    HttpReply agreement = testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    ASSERT_EQ(agreement.status, 200) << agreement.body;
    EXPECT_EQ(agreement.body.find("git_behind"), std::string::npos) << agreement.body;
    EXPECT_EQ(agreement.body.find("log_unbackable"), std::string::npos) << agreement.body;
    EXPECT_EQ(testing::http_request(node->port(), "GET", "/readyz", {}).status, 200);
  }

  ScratchDir dir;
  Signer node_key, alice, bob, carol;
  std::string root, work;
  std::unique_ptr<ServingNode> node;
};

TEST_F(LandingNode, AReviewedChangeLandedWithSubmitIsInGitAtOnce) {
  const std::string c1 = git_out(work, {"rev-parse", "HEAD"});
  const ContentHash c1_id = *parse_git_oid(c1);
  // The node assigns both pool members as reviewers of alice's request.
  land(alice, "ops/alice", op::RequestReview{"r1", c1_id, {}, std::string(kAppMain)});
  land(bob, "bob/x", op::PostVerdict{"r1", "bob/x", Verdict::Approve, ""});
  land(carol, "carol/y", op::PostVerdict{"r1", "carol/y", Verdict::Approve, ""});
  land(alice, "ops/alice",
       op::Submit{"r1", kAppMain, c1_id, std::nullopt,
                  Authorization{1, BasisApprovalWeight{2, 2}, {bob.key_hash(), carol.key_hash()}}});

  EXPECT_EQ(git_main(), c1);
  expect_agreement();
  const std::string clone = dir.file("clone");
  ProgramResult cloned = git("", {"clone", "-q", "-b", "main", url(), clone});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(git_out(clone, {"rev-parse", "HEAD"}), c1);

  // The next push to an unprotected branch built on the landed change lands,
  // and main can no longer be moved by a plain push (it is protected).
  git(clone, {"commit", "-q", "--allow-empty", "-m", "two"});
  ProgramResult pushed = git(clone, {"push", "-q", url(), "HEAD:refs/heads/next"});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  expect_agreement();
}

TEST_F(LandingNode, SetRefAndDeleteRefThroughTheApiMoveGit) {
  const std::string c1 = git_out(work, {"rev-parse", "HEAD"});
  const ContentHash c1_id = *parse_git_oid(c1);
  land(alice, "ops/alice", op::SetRef{"team/app.git:refs/heads/feature", c1_id, std::nullopt});
  EXPECT_EQ(git_out(root + "/team/app.git", {"rev-parse", "--verify", "-q", "refs/heads/feature"}), c1);
  expect_agreement();

  land(alice, "ops/alice", op::DeleteRef{"team/app.git:refs/heads/feature", c1_id});
  ProgramResult gone = git(root + "/team/app.git", {"rev-parse", "--verify", "-q", "refs/heads/feature"});
  EXPECT_NE(gone.status, 0) << "git still holds the deleted ref";
  expect_agreement();

  // The same through a batch, behind an element refused before the sequencer
  // (so element and request positions differ).
  const Json batch = [&] {
    Json ops = Json::array();
    ops.push_back({{"channel", "ops/alice"}, {"payload_hex", "zz"}, {"key_id", "x"}, {"signature_hex", "00"}});
    for (const char* name : {"team/app.git:refs/heads/b1", "team/app.git:refs/heads/b2"}) {
      ViewOp op;
      op.kind = op::SetRef{name, c1_id, std::nullopt};
      const std::string payload = encode_view_op(op);
      const Witness w = alice.sign("ops/alice", payload);
      ops.push_back({{"channel", "ops/alice"},
                     {"payload_hex", hex_lower(payload)},
                     {"key_id", w.key_id},
                     {"signature_hex", hex_lower(w.signature)}});
    }
    return Json{{"ops", ops}};
  }();
  HttpReply r = testing::http_request(node->port(), "POST", "/api/submit-batch", {}, batch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["accepted"], 2) << r.body;
  for (const char* ref : {"refs/heads/b1", "refs/heads/b2"}) {
    EXPECT_EQ(git_out(root + "/team/app.git", {"rev-parse", "--verify", "-q", ref}), c1) << ref;
  }
  expect_agreement();
}

TEST_F(LandingNode, ACommitGitLacksLeavesGitAlone) {
  const ContentHash missing = *parse_git_oid(std::string(40, 'e'));
  // Refused before it lands: the log never names a commit git lacks.
  HttpReply refused = submit(alice, "ops/alice", op::SetRef{"team/app.git:refs/heads/elsewhere", missing, std::nullopt});
  EXPECT_EQ(refused.status, 400) << refused.body;
  ProgramResult absent = git(root + "/team/app.git", {"rev-parse", "--verify", "-q", "refs/heads/elsewhere"});
  EXPECT_NE(absent.status, 0) << "git gained a ref to an object it does not hold";
  expect_agreement();
  // A repository this node does not serve takes no ref, and is not created.
  HttpReply unserved = submit(alice, "ops/alice", op::SetRef{"team/none.git:refs/heads/main", missing, std::nullopt});
  EXPECT_EQ(unserved.status, 400) << unserved.body;
  EXPECT_NE(unserved.body.find("team/none.git is no repository this node serves"), std::string::npos) << unserved.body;
  EXPECT_FALSE(std::filesystem::exists(root + "/team/none.git"));
}

TEST_F(LandingNode, PushesGitCannotStoreAreRefusedBeforeTheLogTakesThem) {
  ProgramResult first = git(work, {"push", "-q", url(), "HEAD:refs/heads/feat", "HEAD:refs/heads/deep/er"});
  ASSERT_EQ(first.status, 0) << first.err;
  const struct {
    const char* what;
    std::string ref;
    const char* says;
  } cases[] = {
      {"a ref below an existing ref", "refs/heads/feat/sub", "cannot be created while refs/heads/feat exists"},
      {"a ref above existing refs", "refs/heads/deep", "cannot be created while refs/heads/deep/er exists"},
      {"a part too long for a file name", "refs/heads/" + std::string(300, 'a'), "longer than 250 bytes"},
      {"a 5,000-character name", "refs/heads/x/" + std::string(5000, 'b'), "at most 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult pushed = git(work, {"push", url(), "HEAD:" + c.ref});
    EXPECT_NE(pushed.status, 0);
    EXPECT_NE(pushed.err.find(c.says), std::string::npos) << pushed.err;
    ProgramResult in_git = git(root + "/team/app.git", {"rev-parse", "--verify", "-q", c.ref});
    EXPECT_NE(in_git.status, 0);
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {});
    EXPECT_EQ(view.body.find("\"team/app.git:" + c.ref + "\""), std::string::npos);
    expect_agreement();
  }
  // A good push after them lands.
  git(work, {"commit", "-q", "--allow-empty", "-m", "two"});
  ProgramResult good = git(work, {"push", "-q", url(), "HEAD:refs/heads/feat", "HEAD:refs/heads/other"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(git_out(root + "/team/app.git", {"rev-parse", "refs/heads/feat"}), git_out(work, {"rev-parse", "HEAD"}));
  expect_agreement();
}

TEST_F(LandingNode, AnUpdateGitFailsAfterTheHookIsMovedBackInTheLog) {
  const std::string repo = root + "/team/app.git";
  write_file(repo + "/refs/heads/locked.lock", "");
  ProgramResult pushed = git(work, {"push", url(), "HEAD:refs/heads/locked", "HEAD:refs/heads/fine"});
  EXPECT_NE(pushed.status, 0) << "git took a ref whose lock another writer holds";
  EXPECT_NE(git(repo, {"rev-parse", "--verify", "-q", "refs/heads/locked"}).status, 0);
  // The log gives the ref back once the push has ended (the client may have
  // its report a moment before the node has settled the push).
  bool settled = false;
  for (int i = 0; i < 50 && !settled; ++i) {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {});
    settled = view.body.find("\"team/app.git:refs/heads/locked\"") == std::string::npos;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(settled) << "the log keeps a ref git refused\n" << node->err();
  HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {});
  EXPECT_NE(view.body.find("\"team/app.git:refs/heads/fine\""), std::string::npos) << "git applied this one";
  expect_agreement();

  std::filesystem::remove(repo + "/refs/heads/locked.lock");
  ProgramResult again = git(work, {"push", "-q", url(), "HEAD:refs/heads/locked"});
  EXPECT_EQ(again.status, 0) << again.err;
  expect_agreement();
}

}  // namespace
}  // namespace orvel
