// The real orvel-node keeps git's commit-graph of its repositories: written
// in the background for a repository adopted at start, advanced after each
// push through the node, verified by git, and never the source of what a
// page shows: a front page reads the same with the graph and without it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "node/http/http_test_support.h"
#include "support/commit_graph_facts.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::commit_graph_facts;
using testing::CommitGraphFacts;
using testing::git;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

// Commits with fixed old dates, so a page's relative times do not move
// between two requests.
void commit_files(const std::string& work, int from, int to) {
  for (int i = from; i < to; ++i) {
    std::filesystem::create_directories(work + "/dir" + std::to_string(i % 4));
    write_file(work + "/dir" + std::to_string(i % 4) + "/f" + std::to_string(i % 7) + ".txt", std::to_string(i));
    ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
    ASSERT_EQ(git(work, {"commit", "-q", "--date=2020-01-0" + std::to_string(1 + i % 9) + "T12:00:00Z", "-m",
                         "change " + std::to_string(i)})
                  .status,
              0);
  }
}

// Waits until the repository's graph holds `commits` commits.
CommitGraphFacts wait_for_graph(const std::string& repo, uint64_t commits) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  CommitGraphFacts facts = commit_graph_facts(repo);
  while (facts.commits != commits && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    facts = commit_graph_facts(repo);
  }
  return facts;
}

TEST(CommitGraphNode, WrittenAtAdoptionAdvancedAfterPushesAndPagesReadTheSameWithoutIt) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  // A repository already on disk, with history and no graph.
  const std::string old_work = dir.file("old-work");
  ASSERT_EQ(git("", {"init", "-q", old_work}).status, 0);
  commit_files(old_work, 0, 30);
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/old/kept.git"}).status, 0);
  ASSERT_EQ(git(old_work, {"push", "-q", root + "/old/kept.git", "HEAD:main"}).status, 0);
  ASSERT_EQ(commit_graph_facts(root + "/old/kept.git").layers, 0u);

  ServingNode node({root, "0", "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();

  // Adoption: the whole history, with changed-path filters, as git verifies it.
  CommitGraphFacts adopted = wait_for_graph(root + "/old/kept.git", 30);
  EXPECT_EQ(adopted.commits, 30u) << node.err();
  EXPECT_TRUE(adopted.every_layer_has_changed_paths);
  EXPECT_EQ(git(root + "/old/kept.git", {"commit-graph", "verify"}).status, 0);
  EXPECT_EQ(git(root + "/old/kept.git", {"config", "core.commitGraph"}).out, "true\n");

  // Created empty: nothing to write until a push lands; each push advances it.
  const std::string site = root + "/team/site.git";
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  commit_files(work, 0, 5);
  ASSERT_EQ(git(work, {"push", "-q", url, "main"}).status, 0);
  EXPECT_EQ(wait_for_graph(site, 5).commits, 5u) << node.err();
  commit_files(work, 5, 8);
  ASSERT_EQ(git(work, {"push", "-q", url, "main"}).status, 0);
  CommitGraphFacts advanced = wait_for_graph(site, 8);
  EXPECT_EQ(advanced.commits, 8u) << node.err();
  EXPECT_TRUE(advanced.every_layer_has_changed_paths);
  EXPECT_EQ(git(site, {"commit-graph", "verify"}).status, 0);

  // The pages read the same with the graph, and with it gone.
  for (const char* page : {"/r/old/kept", "/r/old/kept/tree/main/dir1", "/r/old/kept/commits/main"}) {
    SCOPED_TRACE(page);
    testing::HttpReply with_graph = testing::http_request(node.port(), "GET", page);
    ASSERT_EQ(with_graph.status, 200) << with_graph.body;
    std::filesystem::rename(root + "/old/kept.git/objects/info/commit-graphs", dir.file("graphs-aside"));
    testing::HttpReply without = testing::http_request(node.port(), "GET", page);
    std::filesystem::rename(dir.file("graphs-aside"), root + "/old/kept.git/objects/info/commit-graphs");
    ASSERT_EQ(without.status, 200) << without.body;
    EXPECT_EQ(with_graph.body, without.body);
    EXPECT_NE(with_graph.body.find("change 2"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvel
