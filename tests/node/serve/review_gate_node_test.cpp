// Who acts is who the node checked, through the real node and a real git:
//   - under an ACL a pool member who may not act on the repository is never
//     drawn, and an approval counts only while its reviewer still may, by
//     whoever's hand it was sent; without an ACL the pool draws and counts
//     as it always did;
//   - a pushed proposal's author is the user who pushed it: a pool that
//     holds her never draws her for it, so her approval is no verdict at all
//     and she cannot land her commit on a protected branch with one other
//     reviewer's approval;
//   - a signed ref op naming a commit the repository lacks is refused before
//     it lands, and git and the log keep agreeing (/readyz stays ready);
//   - a protected-refs file rewritten in place, over and over, while signed
//     SetRefs of the protected ref arrive, lets none of them land.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using http::testing::ProgramResult;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

constexpr const char* kMainRef = "team/app.git:refs/heads/main";

ContentHash git_id(const std::string& hex) { return ContentHash{kCodecGitSha1, *hex_decode(hex)}; }

// A node serving team/app.git with protected main and review required; wendy,
// xavier and yara push over http with their tokens and sign with their keys
// (their names are their channels); main holds one commit and `side` a
// second one, which main does not.
class ReviewGateNode : public ::testing::Test {
 protected:
  ReviewGateNode() : wendy(31), xavier(32), yara(33), alice(34), zed(35) {}

  static constexpr const char* kAcl =
      "wendy team/app.git write\nxavier team/app.git write\nyara team/app.git write\nxavier @node auditor\n";

  // Without `acl_text` the node runs with no --acl-file.
  void start(const std::string& pool = "wendy\nxavier\nyara\n", std::optional<std::string> acl_text = kAcl) {
    write_file(dir.file("protected"), std::string(kMainRef) + "\n");
    write_file(dir.file("pool"), pool);
    write_file(dir.file("auth"), "wendy:tw\nxavier:tx\nyara:ty\n");
    write_file(dir.file("keys"), "wendy " + wendy.public_hex() + "\nxavier " + xavier.public_hex() + "\nyara " +
                                     yara.public_hex() + "\nops/alice " + alice.public_hex() + "\nzed " + zed.public_hex() + "\n");
    std::vector<std::string> args{dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--auth-file",
                                  dir.file("auth"), "--create", "team/app.git", "--protected-refs",
                                  dir.file("protected"), "--require-review", "--reviewers-file", dir.file("pool")};
    if (acl_text) {
      write_file(dir.file("acl"), *acl_text);
      args.insert(args.end(), {"--acl-file", dir.file("acl")});
    }
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
    write_file(work + "/README.md", "# one\n");
    git(work, {"add", "README.md"});
    git(work, {"commit", "-q", "-m", "one"});
    ASSERT_EQ(push("wendy:tw", {"main"}).status, 0);
    one = git_out(work, {"rev-parse", "HEAD"});
    write_file(work + "/README.md", "# two\n");
    git(work, {"commit", "-q", "-am", "two"});
    two = git_out(work, {"rev-parse", "HEAD"});
    ProgramResult side = push("wendy:tw", {"HEAD:refs/heads/side"});
    ASSERT_EQ(side.status, 0) << side.err;
  }

  std::string url(const std::string& who) const {
    return "http://" + who + "@127.0.0.1:" + std::to_string(node->port()) + "/team/app.git";
  }
  ProgramResult push(const std::string& who, const std::vector<std::string>& refspecs) {
    std::vector<std::string> args = {"push", "-q", url(who)};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return git(work, args);
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& user = "wendy", const std::string& token = "tw") {
    return testing::http_request(node->port(), method, target, testing::basic_auth(user, token), body);
  }
  Json view() { return Json::parse(call("GET", "/api/view").body, nullptr, false); }
  Json envelope(const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    return Json{{"channel", channel},
                {"payload_hex", hex_lower(payload)},
                {"key_id", w.key_id},
                {"signature_hex", hex_lower(w.signature)}};
  }
  HttpReply submit(const Signer& signer, const std::string& channel, OpKind kind) {
    return call("POST", "/api/submit", envelope(signer, channel, std::move(kind)).dump());
  }
  std::string git_main() { return git_out(dir.file("repos/team/app.git"), {"rev-parse", "refs/heads/main"}); }

  // Pushes refs/for/main/<topic> for each topic and waits until every review
  // "for-main-<topic>" has reviewers; the reviews.
  Json propose(const std::vector<std::string>& topics) {
    std::vector<std::string> refspecs;
    for (const std::string& topic : topics) refspecs.push_back("HEAD:refs/for/main/" + topic);
    ProgramResult proposed = push("wendy:tw", refspecs);
    EXPECT_EQ(proposed.status, 0) << proposed.err;
    Json reviews;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      reviews = view()["reviews"];
      size_t staffed = 0;
      for (const std::string& topic : topics) {
        const Json& r = reviews["for-main-" + topic];
        if (r.is_object() && r.contains("reviewers") && !r["reviewers"].empty()) ++staffed;
      }
      if (staffed == topics.size() || std::chrono::steady_clock::now() > deadline) return reviews;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Replaces the ACL file by rename and waits until the API serves by the
  // new text: whether xavier may read team/app.git.
  void acl(const std::string& text, bool xavier_reads) {
    write_file(dir.file("acl.next"), text);
    std::filesystem::rename(dir.file("acl.next"), dir.file("acl"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int status =
          call("GET", "/team/app.git/info/refs?service=git-upload-pack", {}, "xavier", "tx").status;
      if ((status == 200) == xavier_reads) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the ACL edit was not applied";
  }

  ScratchDir dir;
  Signer wendy, xavier, yara, alice, zed;
  std::unique_ptr<ServingNode> node;
  std::string work, one, two;
};

// Sixteen proposals pushed by wendy, from a pool of three that holds her:
// each is staffed by the other two. She is no reviewer, so her approval is
// refused; with xavier's alone her push of the commit to main is refused,
// and it lands once yara approves too.
TEST_F(ReviewGateNode, APushedProposalNeverDrawsItsAuthorNorCountsHerApproval) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> refspecs;
  for (int i = 0; i < 16; ++i) refspecs.push_back("HEAD:refs/for/main/t" + std::to_string(i));
  ProgramResult proposed = push("wendy:tw", refspecs);
  ASSERT_EQ(proposed.status, 0) << proposed.err;

  Json reviews;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    reviews = view()["reviews"];
    size_t staffed = 0;
    for (int i = 0; i < 16; ++i) {
      const Json& r = reviews["for-main-t" + std::to_string(i)];
      if (r.is_object() && r.contains("reviewers") && !r["reviewers"].empty()) ++staffed;
    }
    if (staffed == 16 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  for (int i = 0; i < 16; ++i) {
    const std::string id = "for-main-t" + std::to_string(i);
    EXPECT_EQ(reviews[id]["reviewers"], Json({"xavier", "yara"})) << id << ": " << reviews[id].dump();
  }

  HttpReply own = submit(wendy, "wendy", op::PostVerdict{"for-main-t0", "wendy", Verdict::Approve, "mine"});
  EXPECT_EQ(own.status, 400) << own.body;
  EXPECT_NE(own.body.find("wendy is not a reviewer of for-main-t0"), std::string::npos) << own.body;
  HttpReply first = submit(xavier, "xavier", op::PostVerdict{"for-main-t0", "xavier", Verdict::Approve, "ok"});
  ASSERT_EQ(first.status, 200) << first.body;
  ProgramResult early = push("wendy:tw", {"HEAD:refs/heads/main"});
  EXPECT_NE(early.status, 0);
  EXPECT_NE(early.err.find("refs/heads/main"), std::string::npos) << early.err;
  EXPECT_EQ(git_main(), one);

  HttpReply second = submit(yara, "yara", op::PostVerdict{"for-main-t0", "yara", Verdict::Approve, "ok"});
  ASSERT_EQ(second.status, 200) << second.body;
  ProgramResult landed = push("wendy:tw", {"HEAD:refs/heads/main"});
  EXPECT_EQ(landed.status, 0) << landed.err;
  EXPECT_EQ(git_main(), two);
}

// zed is in the pool but holds no grant on team/app.git: none of sixteen
// proposals draws zed, each gets the two who may act. With only wendy, the
// author, left who may, a proposal opens unassigned and says why.
TEST_F(ReviewGateNode, APoolMemberWithoutAGrantIsNeverDrawn) {
  ASSERT_NO_FATAL_FAILURE(start("wendy\nzed\nxavier\nzed/bot\nyara\n"));
  std::vector<std::string> topics;
  for (int i = 0; i < 16; ++i) topics.push_back("t" + std::to_string(i));
  Json reviews = propose(topics);
  for (const std::string& topic : topics) {
    Json& r = reviews["for-main-" + topic];
    EXPECT_EQ(r["reviewers"], Json({"xavier", "yara"})) << topic << ": " << r.dump();
  }

  acl("wendy team/app.git write\nzed other/repo write\n", false);
  ProgramResult proposed = push("wendy:tw", {"HEAD:refs/for/main/lone"});
  ASSERT_EQ(proposed.status, 0) << proposed.err;
  const std::string unassigned =
      "orvel: review for-main-lone opened unassigned: reviewer pool has nobody outside the configured conflict "
      "distance from wendy whom the ACL lets review on team/app";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (node->err().find(unassigned) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(node->err().find(unassigned), std::string::npos) << node->err();
  EXPECT_EQ(view()["reviews"]["for-main-lone"]["reviewers"], Json::array());
}

// xavier's approval stops counting when the ACL stops letting xavier act on
// team/app.git, whether xavier approved before the edit or another user sent
// xavier's signed verdict after it: with yara's approval too the commit does
// not land on protected main. Once xavier's grants are back it lands.
TEST_F(ReviewGateNode, AnApprovalCountsOnlyWhileItsReviewerMayActOnTheRepository) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string without_xavier = "wendy team/app.git write\nyara team/app.git write\n";
  enum class Sent { ByXavierBeforeTheEdit, ByWendyAfterIt };
  for (Sent sent : {Sent::ByXavierBeforeTheEdit, Sent::ByWendyAfterIt}) {
    const std::string topic = sent == Sent::ByXavierBeforeTheEdit ? "before" : "after";
    SCOPED_TRACE(topic);
    write_file(work + "/README.md", "# " + topic + "\n");
    git(work, {"commit", "-q", "-am", topic});
    const std::string commit = git_out(work, {"rev-parse", "HEAD"});
    const std::string id = "for-main-" + topic;
    ASSERT_EQ(propose({topic})[id]["reviewers"], Json({"xavier", "yara"}));

    const Json verdict = envelope(xavier, "xavier", op::PostVerdict{id, "xavier", Verdict::Approve, "ok"});
    if (sent == Sent::ByXavierBeforeTheEdit) {
      HttpReply own = call("POST", "/api/submit", verdict.dump(), "xavier", "tx");
      ASSERT_EQ(own.status, 200) << own.body;
      acl(without_xavier, false);
    } else {
      acl(without_xavier, false);
      HttpReply own = call("POST", "/api/submit", verdict.dump(), "xavier", "tx");
      EXPECT_EQ(own.status, 403) << own.body;
      HttpReply relayed = call("POST", "/api/submit", verdict.dump());
      ASSERT_EQ(relayed.status, 200) << relayed.body;
    }
    HttpReply second = call("POST", "/api/submit",
                            envelope(yara, "yara", op::PostVerdict{id, "yara", Verdict::Approve, "ok"}).dump(), "yara",
                            "ty");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_TRUE(view()["reviews"][id].value("approved", false)) << view()["reviews"][id].dump();

    const std::string before = git_main();
    ProgramResult refused = push("wendy:tw", {"HEAD:refs/heads/main"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("approval weight 1, below the required 2; not counted, as the ACL no longer lets "
                               "them act on team/app: xavier"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(git_main(), before);

    acl(kAcl, true);
    ProgramResult landed = push("wendy:tw", {"HEAD:refs/heads/main"});
    EXPECT_EQ(landed.status, 0) << landed.err;
    EXPECT_EQ(git_main(), commit);
  }
}

// Without an ACL every pool member but the author may be drawn, and two
// approvals land the commit.
TEST_F(ReviewGateNode, WithoutAnAclThePoolDrawsAndCountsAsBefore) {
  ASSERT_NO_FATAL_FAILURE(start("wendy\nxavier\nyara\nzed\n", std::nullopt));
  std::vector<std::string> topics;
  for (int i = 0; i < 16; ++i) topics.push_back("t" + std::to_string(i));
  Json reviews = propose(topics);
  std::set<std::string> drawn;
  for (const std::string& topic : topics) {
    Json& r = reviews["for-main-" + topic];
    ASSERT_EQ(r["reviewers"].size(), 2u) << r.dump();
    for (const Json& name : r["reviewers"]) drawn.insert(name.get<std::string>());
  }
  // Each draw leaves one of the three out: the chance zed is never drawn
  // in sixteen is 3^-16.
  EXPECT_EQ(drawn, (std::set<std::string>{"xavier", "yara", "zed"}));
  const std::map<std::string, const Signer*> signers = {{"xavier", &xavier}, {"yara", &yara}, {"zed", &zed}};
  for (const Json& reviewer : reviews["for-main-t0"]["reviewers"]) {
    const std::string name = reviewer.get<std::string>();
    HttpReply r = submit(*signers.at(name), name, op::PostVerdict{"for-main-t0", name, Verdict::Approve, "ok"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ProgramResult landed = push("wendy:tw", {"HEAD:refs/heads/main"});
  EXPECT_EQ(landed.status, 0) << landed.err;
  EXPECT_EQ(git_main(), two);
}

// A SetRef or Submit naming a commit team/app.git lacks is refused, by
// /api/submit and by /api/submit-batch, whether it creates a branch or
// moves one; git and the log keep agreeing. The same op naming a commit the
// repository holds lands and git follows.
TEST_F(ReviewGateNode, ARefOpToAMissingCommitIsRefusedAndTheNodeStaysReady) {
  ASSERT_NO_FATAL_FAILURE(start());
  const ContentHash absent = testing::commit_id(7);
  const std::string ghost = "team/app.git:refs/heads/ghost";
  const OpKind cases[] = {
      op::SetRef{ghost, absent, std::nullopt},
      op::SetRef{"team/app.git:refs/heads/side", absent, git_id(two)},
      op::SetRef{kMainRef, absent, git_id(one)},
  };
  for (const OpKind& kind : cases) {
    HttpReply one_op = submit(alice, "ops/alice", kind);
    EXPECT_EQ(one_op.status, 400) << one_op.body;
    const Json refusal = Json::parse(one_op.body, nullptr, false);
    EXPECT_EQ(refusal.value("code", ""), "malformed_op") << one_op.body;
    EXPECT_NE(refusal.value("error", "").find("team/app.git does not hold " + hex_lower(absent.digest)),
              std::string::npos)
        << one_op.body;
    HttpReply batch = call("POST", "/api/submit-batch", Json{{"ops", {envelope(alice, "ops/alice", kind)}}}.dump());
    EXPECT_EQ(Json::parse(batch.body, nullptr, false).value("rejected", 0), 1) << batch.body;
  }
  EXPECT_FALSE(view()["refs"].contains(ghost));
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  HttpReply agreement =
      testing::http_request(node->port(), "GET", "/api/ref-agreement", testing::basic_auth("xavier", "tx"));
  EXPECT_TRUE(Json::parse(agreement.body, nullptr, false).value("agree", false)) << agreement.body;

  HttpReply held = submit(alice, "ops/alice", op::SetRef{ghost, git_id(two), std::nullopt});
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(git_out(dir.file("repos/team/app.git"), {"rev-parse", "refs/heads/ghost"}), two);
  EXPECT_EQ(call("GET", "/readyz").status, 200);
}

// The operator rewrites the protected-refs file in place with the same line
// (truncate, then write, as `cat > file` does), over and over for about two
// seconds, while batches of signed SetRefs move protected main to an
// unreviewed commit. Every one is refused; main stays where it was.
TEST_F(ReviewGateNode, AProtectedRefsFileRewrittenInPlaceNeverOpensTheGate) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string line = std::string(kMainRef) + "\n";
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rewrites{0};
  std::thread rewriter([&] {
    while (!stop.load()) {
      int fd = ::open(dir.file("protected").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) break;
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        break;
      }
      ::close(fd);
      rewrites.fetch_add(1);
    }
  });
  const Json ops(16, envelope(alice, "ops/alice", op::SetRef{kMainRef, git_id(two), git_id(one)}));
  uint64_t accepted = 0, rejected = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && accepted == 0) {
    const Json answer = Json::parse(call("POST", "/api/submit-batch", Json{{"ops", ops}}.dump()).body, nullptr, false);
    accepted += answer.value("accepted", uint64_t{0});
    rejected += answer.value("rejected", uint64_t{0});
  }
  stop = true;
  rewriter.join();
  EXPECT_GT(rewrites.load(), 100u);
  EXPECT_GT(rejected, 0u);
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(view()["refs"][kMainRef], digest_text(git_id(one))) << view()["refs"].dump();
  EXPECT_EQ(git_main(), one);
}

}  // namespace
}  // namespace orvel
