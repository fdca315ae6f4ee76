// A restore brings back what users had, tried against the real orvel-node:
// repositories whose HEAD names `main` beside a `master` kept as a symbolic
// ref to it, and beside a plain `master` branch at main's commit, and a
// workspace made on each, are exported, imported into a new root and served
// again. The restored HEAD is main in both, clones check out main's files, a
// new workspace starts from main, and the workspaces made before the export
// are back at the heads the log records and push through the new node; one
// whose head no bundle carried is named on the operator's log.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "oplog/signatures.h"
#include "portable_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::HttpReply;
using testing::NodeRun;
using testing::ScratchDir;
using testing::ServingNode;
using testing::git;
using testing::read_file;
using testing::run_node_binary;
using testing::write_file;

namespace fs = std::filesystem;

const std::string kAuthHeader = "Authorization: Basic " + base64_encode("builder:tok-builder");

class RestoreNode : public ::testing::Test {
 protected:
  ScratchDir scratch;
  std::string root = scratch.file("repos");
  std::string work = scratch.file("work");
  std::unique_ptr<ServingNode> node;

  void SetUp() override {
    const NodeKeyPair author = node_signing_key(std::string(32, '\x07'));
    write_file(scratch.file("keys"), "ops/agent " + hex_lower(author.public_key()) + "\n");
    write_file(scratch.file("auth"), "builder:tok-builder\n");
  }

  void serve(const std::string& at) {
    node.reset();
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{at, "0", "--keys-file", scratch.file("keys"), "--auth-file", scratch.file("auth"),
                                 "--create", "team/alias.git", "--create", "team/plain.git"},
        scratch.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(node->port()) + "/" + repo + ".git";
  }

  // git with the fixture's identity and the node's credential.
  std::string git_as_builder(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c",
                               "http.extraHeader=" + kAuthHeader});
    return git(args, cwd);
  }

  HttpReply create_workspace(const std::string& repo, const std::string& name) {
    return testing::http_request(node->port(), "POST", "/api/workspace",
                                 {{"Authorization", "Basic " + base64_encode("builder:tok-builder")}},
                                 nlohmann::json{{"repo", repo}, {"name", name}}.dump());
  }
};

TEST_F(RestoreNode, DefaultBranchesAndWorkspacesComeBack) {
  serve(root);
  for (const char* repo : {"team/alias.git", "team/plain.git"})
    git({"symbolic-ref", "HEAD", "refs/heads/main"}, root + "/" + repo);
  git({"init", "--quiet", "--", work}, ".");
  write_file(work + "/file.txt", "hello\n");
  git_as_builder({"add", "file.txt"}, work);
  git_as_builder({"commit", "--quiet", "-m", "one"}, work);
  const std::string main_commit = git({"rev-parse", "HEAD"}, work);
  // A workspace made at a commit that no ref holds by the time of the export,
  // so no bundle carries it.
  const std::string gone_commit =
      git_as_builder({"commit-tree", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "-m", "gone"}, work);
  git_as_builder({"push", "--quiet", url("team/plain"), gone_commit + ":refs/heads/main"}, work);
  HttpReply gone = create_workspace("team/plain", "gone");
  ASSERT_EQ(gone.status, 200) << gone.body;
  git_as_builder({"push", "--quiet", url("team/alias"), "HEAD:refs/heads/main"}, work);
  git_as_builder({"push", "--quiet", "--force", url("team/plain"), "HEAD:refs/heads/main", "HEAD:refs/heads/master"},
                 work);
  // A rename kept as an alias: master points at main.
  git({"symbolic-ref", "refs/heads/master", "refs/heads/main"}, root + "/team/alias.git");

  for (const char* repo : {"team/alias", "team/plain"}) {
    HttpReply made = create_workspace(repo, "before");
    ASSERT_EQ(made.status, 200) << repo << ": " << made.body;
  }
  node.reset();

  const std::string exp = scratch.file("export");
  NodeRun exported = run_node_binary({"--export", root, exp});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const nlohmann::json manifest = nlohmann::json::parse(read_file(exp + "/manifest.json"));
  for (const nlohmann::json& row : manifest["repos"]) EXPECT_EQ(row["head"], "refs/heads/main") << row.dump();

  const std::string fresh = scratch.file("fresh");
  NodeRun imported = run_node_binary({"--import", exp, fresh});
  ASSERT_EQ(imported.status, 0) << imported.err;
  for (const char* repo : {"team/alias.git", "team/plain.git"})
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}, fresh + "/" + repo), "refs/heads/main") << repo;
  // The import wrote no workspace: the start makes them again.
  EXPECT_FALSE(fs::exists(fresh + "/.orvel/workspaces"));

  fs::copy_file(root + "/.orvel/node.key", fresh + "/.orvel/node.key");
  ASSERT_EQ(::chmod((fresh + "/.orvel/node.key").c_str(), 0600), 0);
  serve(fresh);
  EXPECT_NE(node->err().find("workspaces: 2 the log holds were not on disk and are checked out again at the heads "
                             "it records; work never pushed to the node from them is lost\n"),
            std::string::npos)
      << node->err();
  // One whose head the repository lacks is named, and the node serves.
  const std::string named = "workspaces: team/plain/gone is not on disk and could not be checked out again at " +
                            gone_commit + ": ";
  const size_t at = node->err().find(named);
  ASSERT_NE(at, std::string::npos) << node->err();
  EXPECT_EQ(node->err().substr(at, node->err().find('\n', at) - at),
            named + fresh + "/team/plain.git does not hold that commit (no ref held it when the export was taken, "
                            "or it never reached the node): push it there from a clone that has it; it is tried again "
                            "at the next start");
  EXPECT_FALSE(fs::exists(fresh + "/.orvel/workspaces/team/plain/gone"));

  for (const char* repo : {"team/alias", "team/plain"}) {
    SCOPED_TRACE(repo);
    // A clone checks out main, with its files.
    const std::string clone = scratch.file(std::string("clone-") + (repo + 5));
    git_as_builder({"clone", "--quiet", url(repo), clone}, ".");
    EXPECT_EQ(git({"symbolic-ref", "HEAD"}, clone), "refs/heads/main");
    EXPECT_EQ(read_file(clone + "/file.txt"), "hello\n");

    // A workspace made now starts from main.
    HttpReply made = create_workspace(repo, "after");
    ASSERT_EQ(made.status, 200) << made.body;
    const nlohmann::json reply = nlohmann::json::parse(made.body);
    EXPECT_EQ(reply["head"], main_commit);
    EXPECT_EQ(read_file(reply["path"].get<std::string>() + "/file.txt"), "hello\n");

    // The workspace made before the export is back at its head, its origin
    // this node, and what is committed in it pushes through the node.
    const std::string before = fresh + "/.orvel/workspaces/" + repo + "/before";
    EXPECT_EQ(git({"rev-parse", "HEAD"}, before), main_commit);
    EXPECT_EQ(read_file(before + "/file.txt"), "hello\n");
    EXPECT_EQ(git({"remote", "get-url", "origin"}, before), url(repo));
    write_file(before + "/file.txt", "hello again\n");
    git_as_builder({"commit", "--quiet", "-a", "-m", "two"}, before);
    git_as_builder({"push", "--quiet", "origin", "HEAD:refs/heads/main"}, before);
    EXPECT_EQ(git({"rev-parse", "refs/heads/main"}, fresh + "/" + repo + ".git"), git({"rev-parse", "HEAD"}, before));
    // It is still the log's: made again, it is refused as existing.
    EXPECT_EQ(create_workspace(repo, "before").status, 409);
  }
}

}  // namespace
}  // namespace orvel
