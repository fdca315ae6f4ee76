// The real orvel-node serving git on loopback: repositories created and
// adopted at start, clone, fetch and push by a real git client, grants,
// and the addresses git never reaches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "node/http/http_test_support.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using http::testing::ProgramResult;
using http::testing::run_program;

using testing::git;

std::string head_of(const std::string& dir, const std::string& ref = "HEAD") {
  ProgramResult r = git(dir, {"rev-parse", "--verify", "-q", ref});
  return r.status == 0 ? r.out.substr(0, 40) : "";
}

std::string commit_in(const std::string& dir, const std::string& text) {
  write_file(dir + "/file.txt", text);
  EXPECT_EQ(git(dir, {"add", "-A"}).status, 0);
  EXPECT_EQ(git(dir, {"commit", "-q", "-m", text}).status, 0);
  return head_of(dir);
}

TEST(GitNode, CreatesAdoptsAndServesCloneFetchAndPush) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  // A repository made outside the node, before it starts: adopted.
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/old/kept.git"}).status, 0);
  ServingNode node({root, "0", "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("adopted 1 repositories already on disk\n"), std::string::npos) << node.err();
  EXPECT_NE(node.err().find("created team/site.git\n"), std::string::npos) << node.err();
  struct stat st {};
  ASSERT_EQ(::stat((root + "/old/kept.git/hooks/pre-receive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";

  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  const std::string first = commit_in(work, "one");
  ProgramResult pushed = git(work, {"push", url, "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(head_of(root + "/team/site.git", "refs/heads/main"), first);

  const std::string copy = dir.file("copy");
  ProgramResult cloned = git("", {"clone", "-q", url, copy});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(head_of(copy), first);
  const std::string second = commit_in(work, "two");
  ASSERT_EQ(git(work, {"push", "-q", url, "main"}).status, 0);
  ASSERT_EQ(git(copy, {"fetch", "-q"}).status, 0);
  EXPECT_EQ(head_of(copy, "origin/main"), second);

  // A git-only node answers the repository endpoints as a node without the platform.
  testing::HttpReply repos = testing::http_request(node.port(), "GET", "/api/repos", {}, "");
  EXPECT_EQ(repos.status, 503);
}

TEST(GitNode, DotNamesAndTheDataDirectoryAreNeverServed) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/.orvel/stash.git"}).status, 0);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (const char* target : {"/.orvel/stash.git/info/refs?service=git-upload-pack", "/.orvel/stash.git/HEAD",
                             "/x/../.orvel/stash.git/info/refs", "/team/.hidden.git/info/refs"}) {
    SCOPED_TRACE(target);
    testing::HttpReply reply = testing::http_request(node.port(), "GET", target, {}, "");
    EXPECT_EQ(reply.status, 404);
  }
  EXPECT_NE(node.err().find("orvel-node serving"), std::string::npos);
  EXPECT_EQ(node.err().find("stash"), std::string::npos);  // never adopted
}

TEST(GitNode, GrantsDecideWhoClonesAndWhoPushes) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  write_file(dir.file("auth"), "reader:r-secret\nwriter:w-secret\n");
  write_file(dir.file("acl"), "reader team/site read\nwriter team/site propose\n");
  ServingNode node({root, "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"), "--create",
                    "team/site.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  auto url = [&](const std::string& who) {
    return "http://" + who + "@127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";
  };
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  const std::string first = commit_in(work, "one");

  ProgramResult refused = git(work, {"push", url("reader:r-secret"), "main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("no write grant for repository team/site"), std::string::npos) << refused.err;
  EXPECT_EQ(head_of(root + "/team/site.git", "refs/heads/main"), "");

  ProgramResult pushed = git(work, {"push", url("writer:w-secret"), "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  ProgramResult cloned = git("", {"clone", "-q", url("reader:r-secret"), dir.file("copy")});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(head_of(dir.file("copy")), first);

  ProgramResult stranger = git("", {"clone", "-q", url("writer:wrong"), dir.file("nope")});
  EXPECT_NE(stranger.status, 0);
}

}  // namespace
}  // namespace orvel
