// GET /api/view through the real orvel-node after a push and a signed submit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node/http/http_test_support.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::kOperatorKey;
using http::testing::ProgramResult;
using http::testing::run_program;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

using testing::git;

TEST(ViewThroughNode, APushShowsUpInTheViewDocument) {
  ScratchDir dir;
  const std::string keys = dir.file("keys");
  write_file(keys, std::string("ops ") + kOperatorKey + "\n");
  ServingNode node({dir.file("repos"), "0", "--keys-file", keys, "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  write_file(work + "/f.txt", "one");
  ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
  ASSERT_EQ(git(work, {"commit", "-q", "-m", "one"}).status, 0);
  const std::string head = git(work, {"rev-parse", "HEAD"}).out.substr(0, 40);
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";
  ProgramResult pushed = git(work, {"push", "-q", url, "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;

  testing::HttpReply reply = testing::http_request(node.port(), "GET", "/api/view", {}, "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const nlohmann::json doc = nlohmann::json::parse(reply.body);
  EXPECT_EQ(doc["refs"], (nlohmann::json{{"team/site.git:refs/heads/main", "11-" + head}}));
  // The push and the node's attestation of the refs after it.
  EXPECT_EQ(doc["log"]["next_seq"], 2);
  EXPECT_EQ(doc["snapshot"]["at_seq"], 1);
  EXPECT_EQ(doc["paging"]["next"], nullptr);
  EXPECT_EQ(doc["refs_omitted"], 0);
}

// The view document after a restart, whose start-up reads the log in
// parallel chunks and replays it in the same pass, equals the one the running
// node built op by op. Only the figures that count from process start differ.
TEST(ViewThroughNode, ARestartRebuildsTheSameViewDocumentFromTheLog) {
  ScratchDir dir;
  const std::string keys = dir.file("keys");
  write_file(keys, std::string("ops ") + kOperatorKey + "\n");
  const std::vector<std::string> args = {dir.file("repos"), "0", "--keys-file", keys, "--create", "team/site.git"};
  auto view_document = [](const ServingNode& node) {
    testing::HttpReply reply = testing::http_request(node.port(), "GET", "/api/view", {}, "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
    doc.erase("sequencer_lag");
    return doc;
  };
  nlohmann::json before;
  {
    ServingNode node(args, dir.path());
    ASSERT_NE(node.port(), 0) << node.err();
    const std::string work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";
    for (int i = 0; i < 4; ++i) {
      write_file(work + "/f.txt", "change " + std::to_string(i));
      ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
      ASSERT_EQ(git(work, {"commit", "-q", "-m", "change " + std::to_string(i)}).status, 0);
      ProgramResult pushed = git(work, {"push", "-q", url, "main", "main:refs/heads/topic" + std::to_string(i % 2)});
      ASSERT_EQ(pushed.status, 0) << pushed.err;
    }
    before = view_document(node);
    ASSERT_GE(before["log"]["next_seq"].get<int>(), 12) << before.dump();
  }
  ServingNode again(args, dir.path());
  ASSERT_NE(again.port(), 0) << again.err();
  EXPECT_EQ(view_document(again), before);
}

}  // namespace
}  // namespace orvel
