// Readiness through the real node while refs land:
//   - /readyz polled from several clients while signed SetRefs, DeleteRefs
//     and batches land (the view takes each before git follows it) never
//     answers 503, and neither does GET /api/ref-agreement disagree;
//   - the same check still sees a ref moved outside the node at once, and
//     agrees again once git is put back;
//   - a signed SetRef under a ref git holds (made outside the node, loose
//     or packed) is refused before it lands, also in a repository of many
//     refs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;

class ReadinessWhileLanding : public ::testing::Test {
 protected:
  ReadinessWhileLanding() : writer(41) {}

  void SetUp() override {
    root = dir.file("repos");
    repo = root + "/team/app.git";
    std::filesystem::create_directories(root + "/team");
    ASSERT_EQ(git("", {"init", "-q", "--bare", repo}).status, 0);
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
    for (const char* what : {"one", "two"}) {
      git(work, {"commit", "-q", "--allow-empty", "-m", what});
      commits.push_back(git_out(work, {"rev-parse", "HEAD"}));
    }
    ASSERT_EQ(git(work, {"push", "-q", repo, commits[0] + ":refs/heads/main", commits[1] + ":refs/heads/two"}).status, 0);
    write_file(dir.file("keys"), "ww " + writer.public_hex() + "\n");
    node = std::make_unique<ServingNode>(std::vector<std::string>{root, "0", "--keys-file", dir.file("keys")},
                                         dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  Json envelope(const ViewOp& op) { return Json::parse(submit_envelope(writer, "ww", op)); }
  ViewOp set_op(const std::string& ref, const std::string& hex, const std::optional<std::string>& prev) {
    ViewOp op;
    op.kind = op::SetRef{"team/app.git:" + ref, *parse_git_oid(hex),
                         prev ? std::optional<ContentHash>(*parse_git_oid(*prev)) : std::nullopt};
    return op;
  }
  ViewOp delete_op(const std::string& ref, const std::string& prev) {
    ViewOp op;
    op.kind = op::DeleteRef{"team/app.git:" + ref, *parse_git_oid(prev)};
    return op;
  }
  HttpReply submit(const ViewOp& op) {
    return http_request(node->port(), "POST", "/api/submit", {}, envelope(op).dump());
  }
  HttpReply submit_batch(const std::vector<ViewOp>& ops) {
    Json list = Json::array();
    for (const ViewOp& op : ops) list.push_back(envelope(op));
    return http_request(node->port(), "POST", "/api/submit-batch", {}, Json{{"ops", list}}.dump());
  }
  std::string in_git(const std::string& ref) {
    http::testing::ProgramResult r = git(repo, {"rev-parse", "--verify", "-q", ref});
    return r.status == 0 ? r.out.substr(0, 40) : "";
  }

  ScratchDir dir;
  Signer writer;
  std::string root, repo, work;
  std::vector<std::string> commits;
  std::unique_ptr<ServingNode> node;
};

TEST_F(ReadinessWhileLanding, ReadyzNeverAnswers503WhileSignedRefOpsLand) {
  ASSERT_EQ(http_request(node->port(), "GET", "/readyz").status, 200);

  std::atomic<bool> writing{true};
  struct Polls {
    int total = 0;
    int not_ready = 0;
    std::string first_not_ready;
  };
  auto poll = [&](const char* path) {
    Polls polls;
    while (writing.load()) {
      HttpReply r = http_request(node->port(), "GET", path);
      ++polls.total;
      const bool bad = std::string(path) == "/readyz" ? r.status != 200
                                                      : r.body != R"({"agree":true,"findings":[],"format_version":1})";
      if (bad && polls.not_ready++ == 0) polls.first_not_ready = std::to_string(r.status) + " " + r.body;
    }
    return polls;
  };
  std::vector<std::future<Polls>> pollers;
  for (int i = 0; i < 3; ++i) pollers.push_back(std::async(std::launch::async, poll, "/readyz"));
  pollers.push_back(std::async(std::launch::async, poll, "/api/ref-agreement"));

  // main moves back and forth, a new ref is made and deleted, and a batch
  // moves several at once: every landing leaves the view ahead of git for a
  // moment.
  std::string main_at = commits[0];
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string next = commits[(round + 1) % 2];
    HttpReply moved = submit(set_op("refs/heads/main", next, main_at));
    ASSERT_EQ(moved.status, 200) << moved.body;
    main_at = next;
    const std::string made = "refs/heads/r" + std::to_string(round);
    ASSERT_EQ(submit(set_op(made, commits[0], std::nullopt)).status, 200);
    ASSERT_EQ(submit(delete_op(made, commits[0])).status, 200);
    std::vector<ViewOp> batch;
    for (int i = 0; i < 4; ++i) {
      batch.push_back(set_op("refs/heads/b" + std::to_string(round) + "/" + std::to_string(i), commits[1], std::nullopt));
    }
    HttpReply landed = submit_batch(batch);
    ASSERT_EQ(landed.status, 200) << landed.body;
    EXPECT_EQ(Json::parse(landed.body)["accepted"], 4) << landed.body;
  }
  writing = false;
  int total = 0;
  for (auto& poller : pollers) {
    const Polls polls = poller.get();
    total += polls.total;
    EXPECT_EQ(polls.not_ready, 0) << "of " << polls.total << " polls; the first: " << polls.first_not_ready;
  }
  EXPECT_GT(total, 0);
  EXPECT_EQ(in_git("refs/heads/main"), main_at);

  // The check is not blind: a ref moved outside the node is a disagreement
  // at the next call, and git put back agrees again.
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/main", commits[0] == main_at ? commits[1] : commits[0]}).status, 0);
  HttpReply moved_outside = http_request(node->port(), "GET", "/readyz");
  EXPECT_EQ(moved_outside.status, 503) << moved_outside.body;
  EXPECT_EQ(Json::parse(moved_outside.body)["checks"]["ref_disagreements"], 1) << moved_outside.body;
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/main", main_at}).status, 0);
  EXPECT_EQ(http_request(node->port(), "GET", "/readyz").status, 200);
}

// The refs that keep a new name from git are found on its path and below
// it, loose or packed, however many other refs the repository holds.
TEST_F(ReadinessWhileLanding, ASetRefUnderOrOverARefGitHoldsIsRefusedAmongManyRefs) {
  // Many loose refs beside the ones that matter, written as git writes them.
  std::filesystem::create_directories(repo + "/refs/heads/many");
  for (int i = 0; i < 3000; ++i) write_file(repo + "/refs/heads/many/r" + std::to_string(i), commits[0] + "\n");
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/packed/x", commits[0]}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "refs/tags/v1", commits[0]}).status, 0);
  ASSERT_EQ(git(repo, {"pack-refs", "--all", "--prune"}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/loose", commits[0]}).status, 0);
  const struct {
    const char* ref;
    const char* says;  // nullptr: lands
  } cases[] = {
      {"refs/heads/packed", "cannot be created while team/app.git:refs/heads/packed/x exists in git"},
      {"refs/tags/v1/sub", "cannot be created while team/app.git:refs/tags/v1 exists in git"},
      {"refs/heads/loose/sub", "cannot be created while team/app.git:refs/heads/loose exists in git"},
      {"refs/heads/many", "cannot be created while team/app.git:refs/heads/many/r0 exists in git"},
      {"refs/heads/many/r7/x", "cannot be created while team/app.git:refs/heads/many/r7 exists in git"},
      {"refs/heads/many/new", nullptr},
      {"refs/heads/packed2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    HttpReply r = submit(set_op(c.ref, commits[1], std::nullopt));
    if (c.says) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
      EXPECT_EQ(in_git(c.ref), "");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(in_git(c.ref), commits[1]);
    }
  }
}

}  // namespace
}  // namespace orvel::testing
