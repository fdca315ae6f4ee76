// What git does with a push the node accepted decides, through the real node
// over HTTP:
//   - git refuses an atomic push (it will not delete the branch HEAD names)
//     while a SetRef of the push's ref lands: once the push ends git holds
//     the SetRef's value, for a branch that existed and for one the push
//     created, and a restart finds nothing to settle;
//   - git's receive-pack killed while it holds a ref's lock: the lock goes,
//     the ref can be pushed again, a later SetRef reaches git;
//   - a proposal git refused, pushed again (or a new commit on it), has an
//     open review of its commit;
//   - refs/for/main/a/b and refs/for/main/a-b never share a review.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/hook_curl_hold.h"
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

// A node serving team/app.git, whose HEAD names master; main and master at
// X, and the commits N (on X), Z (on N) and N2 (on X) in the work tree, Z
// already in the repository under refs/heads/z. The hook's curl is wrapped
// so that a test can hold the hook once the node has answered.
class PushOutcomeNode : public ::testing::Test {
 protected:
  PushOutcomeNode() : node_key(1), alice(21) {}

  void SetUp() override {
    root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "ops/alice " + alice.public_hex() + "\n");
    const std::string curl = testing::curl_on_path();
    ASSERT_FALSE(curl.empty());
    bin = dir.file("bin");
    std::filesystem::create_directories(bin);
    write_file(bin + "/curl", testing::hook_curl_hold_after_script(curl, dir.file("armed"), dir.file("held"),
                                                                   dir.file("go")));
    ::chmod((bin + "/curl").c_str(), 0755);
    start({"--create", "team/app.git"});
    ASSERT_EQ(git(bare(), {"symbolic-ref", "HEAD", "refs/heads/master"}).status, 0);

    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    x = commit("x", "");
    n = commit("n", x);
    z = commit("z", n);
    n2 = commit("n2", x);
    ProgramResult first = push({x + ":refs/heads/main", x + ":refs/heads/master", z + ":refs/heads/z"});
    ASSERT_EQ(first.status, 0) << first.err;
    bind_alice();
  }

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    node = std::make_unique<ServingNode>(args, dir.path());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_NE(node->port(), 0) << node->err();
  }
  // Started again: nothing to settle, git and the log agreeing, ready.
  void expect_whole_across_a_restart() {
    node.reset();
    start();
    EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
    EXPECT_EQ(node->err().find("reconciled"), std::string::npos) << node->err();
    EXPECT_TRUE(agree());
    EXPECT_EQ(testing::http_request(node->port(), "GET", "/readyz", {}).status, 200) << node->err();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }
  std::string bare() const { return root + "/team/app.git"; }

  std::string commit(const std::string& text, const std::string& parent) {
    const std::string tree = git_out(work, {"hash-object", "-t", "tree", "-w", "/dev/null"});
    std::vector<std::string> args = {"commit-tree", "-m", text, tree};
    if (!parent.empty()) args.insert(args.begin() + 1, {"-p", parent});
    return git_out(work, args);
  }
  ProgramResult push(const std::vector<std::string>& refspecs, bool atomic = false) {
    std::vector<std::string> args = {"git", "-C", work, "push"};
    if (atomic) args.push_back("--atomic");
    args.push_back(url());
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return http::testing::run_program(args, std::chrono::seconds(60));
  }
  // git's value of `ref`, or "" when git has none.
  std::string in_git(const std::string& ref) {
    ProgramResult r = git(bare(), {"rev-parse", "--verify", "-q", ref});
    if (r.status != 0) return "";
    return r.out.substr(0, r.out.find('\n'));
  }

  HttpReply submit(const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json body = {{"channel", channel}, {"payload_hex", hex_lower(payload)}, {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  }
  void bind_alice() {
    HttpReply bound = submit(node_key, "node", op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")});
    ASSERT_EQ(bound.status, 200) << bound.body;
  }
  HttpReply set_ref(const std::string& ref, const std::string& to, const std::string& from) {
    return submit(alice, "ops/alice", op::SetRef{"team/app.git:" + ref, *parse_git_oid(to), *parse_git_oid(from)});
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool agree() {
    HttpReply agreement = testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    return agreement.status == 200 && Json::parse(agreement.body, nullptr, false).value("agree", false);
  }
  bool journal_empty() const {
    std::error_code ec;
    return !std::filesystem::exists(root + "/.orvel/pushes", ec) || std::filesystem::is_empty(root + "/.orvel/pushes", ec);
  }
  Json reviews() {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    return Json::parse(view.body, nullptr, false)["reviews"];
  }
  // The ids of the reviews open on `commit`; only those of the proposal
  // whose first review id is `first` ("for-main-t", then "for-main-t~2", ...)
  // when that is given.
  std::vector<std::string> open_reviews_on(const std::string& commit, const std::string& first = "") {
    std::vector<std::string> ids;
    const Json all = reviews();
    for (const auto& [id, review] : all.items()) {
      if (!first.empty() && id != first && !id.starts_with(first + "~")) continue;
      if (!review.value("archived", false) && review.value("target", "").find(commit) != std::string::npos) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  ScratchDir dir;
  Signer node_key, alice;
  std::string root, work, bin;
  std::string x, n, z, n2;
  std::unique_ptr<ServingNode> node;
};

// git refuses the atomic push (HEAD names master, which it will not delete)
// after the node said yes to both updates; meanwhile alice moves the pushed
// branch on from the pushed commit N to Z. Once the push ends git holds Z,
// for main (which the push moved) and for a branch the push created.
TEST_F(PushOutcomeNode, GitRefusingAnAtomicPushWhileASetRefOfItsRefLandsEndsWithGitAtTheLog) {
  for (const std::string branch : {"refs/heads/main", "refs/heads/fresh"}) {
    SCOPED_TRACE(branch);
    const std::string was = in_git(branch);
    std::filesystem::remove(dir.file("held"));
    std::filesystem::remove(dir.file("go"));
    write_file(dir.file("armed"), "");
    http::testing::RunningProgram pushing(
        {"git", "-C", work, "push", "--atomic", url(), n + ":" + branch, ":refs/heads/master"});
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir.file("held")); })) << node->err();
    HttpReply moved = set_ref(branch, z, n);
    ASSERT_EQ(moved.status, 200) << moved.body;
    write_file(dir.file("go"), "");
    ProgramResult pushed = pushing.wait(std::chrono::seconds(60));
    EXPECT_NE(pushed.status, 0) << "git deleted the branch HEAD names";
    EXPECT_TRUE(wait_for([&] { return in_git(branch) == z && agree() && journal_empty(); }))
        << "git " << in_git(branch) << " (was " << was << ")\n" << node->err();
    EXPECT_EQ(in_git("refs/heads/master"), x);
    EXPECT_EQ(testing::http_request(node->port(), "GET", "/readyz", {}).status, 200) << node->err();
  }
  EXPECT_EQ(node->err().find("git did not follow"), std::string::npos) << node->err();
  expect_whole_across_a_restart();
  EXPECT_EQ(in_git("refs/heads/main"), z);
  EXPECT_EQ(in_git("refs/heads/fresh"), z);
}

// git's receive-pack killed once it has locked the push's refs (its
// reference-transaction hook kills it): the lock it left goes with the
// push's settling, the branch can be pushed again, and a SetRef of it then
// reaches git.
TEST_F(PushOutcomeNode, AReceivePackKilledHoldingARefLockLeavesTheRefFree) {
  const std::string hook = bare() + "/hooks/reference-transaction";
  write_file(hook, "#!/bin/sh\ncat >/dev/null\n[ \"$1\" = prepared ] || exit 0\nrm -f \"$0\"\nkill -9 $PPID\nsleep 2\n");
  ::chmod(hook.c_str(), 0755);
  ProgramResult cut = push({n + ":refs/heads/k"});
  EXPECT_NE(cut.status, 0) << "the push went through a receive-pack that was killed";
  EXPECT_TRUE(wait_for([&] { return journal_empty() && agree(); })) << node->err();
  EXPECT_FALSE(std::filesystem::exists(bare() + "/refs/heads/k.lock")) << node->err();
  EXPECT_EQ(in_git("refs/heads/k"), "");

  ProgramResult again = push({n + ":refs/heads/k"});
  ASSERT_EQ(again.status, 0) << again.err << node->err();
  EXPECT_EQ(in_git("refs/heads/k"), n);
  HttpReply moved = set_ref("refs/heads/k", z, n);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(in_git("refs/heads/k"), z) << node->err();
  EXPECT_TRUE(agree());
  expect_whole_across_a_restart();
}

// A proposal git refused (its review, opened with the node's yes, closed as
// lapsed) gets an open review of its commit when it is pushed again, and a
// proposal git refused gets one of a new commit pushed to it; the review
// takes a verdict's assignment like any other.
TEST_F(PushOutcomeNode, AProposalGitRefusedHasAnOpenReviewOnceItIsPushedAgain) {
  struct Case {
    const char* topic;
    std::string again;  // the commit pushed the second time
  } cases[] = {{"t", n}, {"u", n2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string ref = std::string("refs/for/main/") + c.topic;
    ProgramResult refused = push({n + ":" + ref, ":refs/heads/master"}, true);
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(wait_for([&] { return journal_empty() && agree(); })) << node->err();
    const std::string first = std::string("for-main-") + c.topic;
    EXPECT_TRUE(open_reviews_on(n, first).empty()) << "a review stays open on a proposal git refused";
    ProgramResult again = push({c.again + ":" + ref});
    ASSERT_EQ(again.status, 0) << again.err << node->err();
    const std::vector<std::string> open = open_reviews_on(c.again, first);
    ASSERT_EQ(open.size(), 1u) << reviews().dump();
    EXPECT_EQ(reviews()[open[0]].value("target_ref", ""), "team/app.git:refs/heads/main");
    // A later commit on the proposal keeps its open review.
    ProgramResult later = push({"+" + z + ":" + ref});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_FALSE(reviews()[open[0]].value("archived", true));
  }
  EXPECT_TRUE(agree());
  expect_whole_across_a_restart();
}

// refs/for/main/a/b and refs/for/main/a-b join to one review id: while the
// first is in the log the second's push is refused, naming the first, and
// the first's review stays on its own commit. Once the first is deleted the
// second lands with a review of its own commit.
TEST_F(PushOutcomeNode, TwoProposalRefsWhoseTopicsJoinAlikeNeverShareAReview) {
  ProgramResult first = push({n + ":refs/for/main/a/b"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(open_reviews_on(n), std::vector<std::string>{"for-main-a-b"});

  ProgramResult second = push({n2 + ":refs/for/main/a-b"});
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("refs/for/main/a-b would share the review for-main-a-b with refs/for/main/a/b"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(in_git("refs/for/main/a-b"), "");
  EXPECT_TRUE(open_reviews_on(n2).empty());
  EXPECT_EQ(open_reviews_on(n), std::vector<std::string>{"for-main-a-b"});

  ProgramResult removed = push({":refs/for/main/a/b"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  ProgramResult own = push({n2 + ":refs/for/main/a-b"});
  ASSERT_EQ(own.status, 0) << own.err << node->err();
  const std::vector<std::string> open = open_reviews_on(n2);
  ASSERT_EQ(open.size(), 1u) << reviews().dump();
  EXPECT_NE(open[0], "for-main-a-b");
  EXPECT_TRUE(agree());
}

}  // namespace
}  // namespace orvel
