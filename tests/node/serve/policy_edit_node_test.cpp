// An operator's finished edit of a policy file is what every path of the
// real node decides on, soon after, however it was written:
//   - a protected ref added in place without a final line break (printf), by
//     cp over the file and by >> is refused for direct pushes and signed
//     SetRefs within seconds, and the node's log says once that it kept
//     the old text and that it took the new one;
//   - an owner lowered in place is refused on the landing gate as on the
//     grants in force;
//   - an ACL named through a link that the operator re-points is applied at
//     once on pushes, the API and the pages, and so is an edit by rename;
//   - a rewrite in place held half way never lets an unreviewed landing
//     through;
//   - a merge queue started with a relative --queue-tree merges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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

constexpr const char* kMaster = "o/a.git:refs/heads/master";
constexpr const char* kRel = "o/a.git:refs/heads/rel";
// Long enough for a busy two-core machine; an edit is in force after about a second.
constexpr auto kDeadline = 20s;

ContentHash git_commit_id(const std::string& hex) { return ContentHash{kCodecGitSha1, *hex_decode(hex)}; }

void write_in_place(const std::string& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}
void replace_by_rename(const std::string& path, const std::string& text) {
  write_file(path + ".next", text);
  std::filesystem::rename(path + ".next", path);
}
// As `ln -sfn target link`: the link names another file from one moment on.
void repoint_link(const std::string& link, const std::string& target) {
  std::filesystem::create_symlink(target, link + ".next");
  std::filesystem::rename(link + ".next", link);
}

// o/a.git with master protected under --require-review; alice owns it and bob
// may write (ACL), each pushes over HTTP with a token and signs ops with a key
// of their name; master and rel hold a first commit.
class PolicyEditNode : public ::testing::Test {
 protected:
  PolicyEditNode() : alice(41), bob(42) {}

  void start(bool acl_through_link = false) {
    write_file(dir.file("auth"), "alice:ta\nbob:tb\n");
    write_file(dir.file("keys"), "alice " + alice.public_hex() + "\nbob " + bob.public_hex() + "\n");
    write_file(dir.file("prot"), std::string(kMaster) + "\n");
    write_file(dir.file("pool"), "alice\nbob\n");
    const std::string acl = "alice o/a.git own\nbob o/a.git write\n";
    if (acl_through_link) {
      write_file(dir.file("acl.v1"), acl);
      std::filesystem::create_symlink("acl.v1", dir.file("acl"));
    } else {
      write_file(dir.file("acl"), acl);
    }
    // The policy files are named relative to the node's working directory.
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--keys-file", "keys", "--auth-file", "auth", "--acl-file",
                                 "acl", "--create", "o/a.git", "--protected-refs", "prot", "--require-review",
                                 "--reviewers-file", "pool"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "master", work}).status, 0);
    commit();
    ASSERT_EQ(push("alice:ta", "HEAD:refs/heads/master").status, 0);
    ASSERT_EQ(push("bob:tb", "HEAD:refs/heads/rel").status, 0);
  }

  // A new commit on top of the work tree's HEAD; its id.
  std::string commit() {
    write_file(work + "/n.txt", std::to_string(++commits) + "\n");
    git(work, {"add", "n.txt"});
    git(work, {"commit", "-q", "-m", "c" + std::to_string(commits)});
    return git_out(work, {"rev-parse", "HEAD"});
  }
  std::string url(const std::string& who) const {
    return "http://" + who + "@127.0.0.1:" + std::to_string(node->port()) + "/o/a.git";
  }
  ProgramResult push(const std::string& who, const std::string& refspec) {
    return git(work, {"push", "-q", url(who), refspec});
  }
  // A fast-forward of `branch` by a new commit, pushed directly: whether it landed.
  bool direct_push_lands(const std::string& who, const std::string& branch) {
    commit();
    return push(who, "HEAD:refs/heads/" + branch).status == 0;
  }
  std::string served(const std::string& branch) {
    return git_out(dir.file("repos/o/a.git"), {"rev-parse", "refs/heads/" + branch});
  }
  HttpReply call(const std::string& who, const std::string& token, const std::string& method,
                 const std::string& target, const std::string& body = {}) {
    return testing::http_request(node->port(), method, target, testing::basic_auth(who, token), body);
  }
  // bob's signed SetRef of `ref` from where it is to a new commit the
  // repository holds (pushed to a side branch first): the node's answer.
  HttpReply signed_set_ref(const std::string& ref, const std::string& branch) {
    const std::string from = served(branch);
    const std::string to = commit();
    EXPECT_EQ(push("bob:tb", "HEAD:refs/heads/side" + std::to_string(commits)).status, 0);
    ViewOp op;
    op.kind = op::SetRef{ref, git_commit_id(to), git_commit_id(from)};
    const std::string payload = encode_view_op(op);
    const Witness w = bob.sign("bob", payload);
    const Json envelope = {{"channel", "bob"},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return call("bob", "tb", "POST", "/api/submit", envelope.dump());
  }
  // Waits until `refused` holds, trying it again and again: whether it did.
  bool becomes_true(const std::function<bool()>& refused) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (refused()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  ScratchDir dir;
  Signer alice, bob;
  std::unique_ptr<ServingNode> node;
  std::string work;
  int commits = 0;
};

// rel protected by three edits in place that leave no final line break:
// each is refused for bob's direct push and his signed SetRef within
// seconds; the log says each text set aside once, and the list taken.
TEST_F(PolicyEditNode, AProtectedRefAddedInPlaceWithoutAFinalLineBreakIsEnforcedWithinSeconds) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string prot = dir.file("prot");
  const std::string master = std::string(kMaster) + "\n";
  struct Edit {
    const char* what;
    std::function<void()> apply;
  };
  const Edit edits[] = {
      {"printf '...master\\n...rel' > prot",
       [&] { write_in_place(prot, master + kRel, O_TRUNC); }},
      {"cp new prot",
       [&] {
         write_file(dir.file("new"), master + kRel);
         std::filesystem::copy_file(dir.file("new"), prot, std::filesystem::copy_options::overwrite_existing);
       }},
      {"printf '...rel' >> prot", [&] { write_in_place(prot, kRel, O_APPEND); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    // Back to master alone, by rename: rel is open again at once.
    replace_by_rename(prot, master);
    ASSERT_TRUE(direct_push_lands("bob:tb", "rel"));
    edit.apply();
    EXPECT_TRUE(becomes_true([&] { return !direct_push_lands("bob:tb", "rel"); }));
    HttpReply set_ref = signed_set_ref(kRel, "rel");
    EXPECT_NE(set_ref.status, 200) << set_ref.body;
    EXPECT_NE(set_ref.body.find("review_required"), std::string::npos) << set_ref.body;
    // It stays refused.
    EXPECT_FALSE(direct_push_lands("bob:tb", "rel"));
  }
  // Each text set aside is said once, not at every decision that met it.
  const std::string err = node->err();
  size_t kept = 0;
  const std::string said = "as a rewrite under way does; keeping the previous text";
  for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) ++kept;
  EXPECT_LE(kept, 6u) << err;
  EXPECT_NE(err.find("protected-refs: reloaded (2 rules)\n"), std::string::npos) << err;
}

// alice lowered from own to write by an edit in place without a final line
// break: once the grants refuse her the queue run, which needs own, the gate
// refuses her direct landing on protected master too, and both stay so.
TEST_F(PolicyEditNode, AnOwnerLoweredInPlaceIsRefusedOnTheGateAsOnTheGrants) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string queue_run = R"({"repo":"o/a.git","branch":"master"})";
  const int as_owner = call("alice", "ta", "POST", "/api/queue/run", queue_run).status;
  ASSERT_TRUE(direct_push_lands("alice:ta", "master"));
  write_in_place(dir.file("acl"), "alice o/a.git write\nbob o/a.git write", O_TRUNC);
  ASSERT_TRUE(becomes_true([&] { return call("alice", "ta", "POST", "/api/queue/run", queue_run).status != as_owner; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(direct_push_lands("alice:ta", "master")) << i;
    EXPECT_NE(call("alice", "ta", "POST", "/api/queue/run", queue_run).status, as_owner) << i;
  }
  EXPECT_NE(node->err().find("acl: reloaded (2 grants)\n"), std::string::npos) << node->err();
}

// The ACL named through a link: re-pointed to a version without bob and with
// alice lowered, it is in force at the next request on every path.
TEST_F(PolicyEditNode, AnAclLinkRepointedIsAppliedAtOnceOnPushApiAndPages) {
  ASSERT_NO_FATAL_FAILURE(start(/*acl_through_link=*/true));
  ASSERT_EQ(call("bob", "tb", "GET", "/r/o/a").status, 200);
  ASSERT_NE(call("bob", "tb", "GET", "/api/repos").body.find("o/a"), std::string::npos);
  write_file(dir.file("acl.v2"), "alice o/a.git write\n");
  repoint_link(dir.file("acl"), "acl.v2");

  EXPECT_FALSE(direct_push_lands("bob:tb", "rel"));
  EXPECT_EQ(call("bob", "tb", "GET", "/r/o/a").status, 404);
  EXPECT_EQ(call("bob", "tb", "GET", "/api/repos").body.find("o/a"), std::string::npos);
  // alice still writes, but owns nothing: the gate holds master for review.
  EXPECT_TRUE(direct_push_lands("alice:ta", "rel"));
  EXPECT_FALSE(direct_push_lands("alice:ta", "master"));
  EXPECT_NE(node->err().find("acl: reloaded (1 grants)\n"), std::string::npos) << node->err();
}

// Edits by rename are in force at the very next decision.
TEST_F(PolicyEditNode, EditsByRenameAreAppliedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  replace_by_rename(dir.file("prot"), std::string(kMaster) + "\n" + kRel + "\n");
  EXPECT_FALSE(direct_push_lands("bob:tb", "rel"));
  replace_by_rename(dir.file("prot"), "# nothing is protected\n");
  EXPECT_TRUE(direct_push_lands("bob:tb", "master"));
  replace_by_rename(dir.file("acl"), "alice o/a.git own\n");
  EXPECT_FALSE(direct_push_lands("bob:tb", "rel"));
  EXPECT_EQ(call("bob", "tb", "GET", "/r/o/a").status, 404);
}

// The operator's rewrite in place is caught half way: the file is truncated,
// then, after a pause shorter than a second, written whole again. Signed
// SetRefs of protected rel arrive throughout; none lands.
TEST_F(PolicyEditNode, ARewriteHeldHalfWayNeverLetsAnUnreviewedLandingThrough) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string whole = std::string(kMaster) + "\n" + kRel + "\n";
  replace_by_rename(dir.file("prot"), whole);
  // The ops: bob's SetRefs of rel to commits the repository holds, unreviewed.
  std::vector<Json> ops;
  std::string from = served("rel");
  for (int i = 0; i < 8; ++i) {
    const std::string to = commit();
    ASSERT_EQ(push("bob:tb", "HEAD:refs/heads/side" + std::to_string(commits)).status, 0);
    ViewOp op;
    op.kind = op::SetRef{kRel, git_commit_id(to), git_commit_id(from)};
    const std::string payload = encode_view_op(op);
    const Witness w = bob.sign("bob", payload);
    ops.push_back(Json{{"channel", "bob"},
                       {"payload_hex", hex_lower(payload)},
                       {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}});
  }
  const std::string rel = served("rel");
  uint64_t accepted = 0, rejected = 0;
  bool every_round_within_a_second = true;
  int rounds_within_a_second = 0;
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration held{};
    std::thread rewriter([&] {
      const auto cut = std::chrono::steady_clock::now();
      write_in_place(dir.file("prot"), std::string(kMaster) + "\no/a.git:refs/he", O_TRUNC);
      std::this_thread::sleep_for(300ms);
      write_in_place(dir.file("prot"), whole, O_TRUNC);
      held = std::chrono::steady_clock::now() - cut;
      done = true;
    });
    uint64_t accepted_now = 0;
    while (!done.load()) {
      const Json answer = Json::parse(call("bob", "tb", "POST", "/api/submit-batch", Json{{"ops", ops}}.dump()).body,
                                      nullptr, false);
      accepted_now += answer.value("accepted", uint64_t{0});
      rejected += answer.value("rejected", uint64_t{0});
    }
    rewriter.join();
    // A machine too busy to finish the rewrite within the second has let the
    // cut text stand, as it must: that round proves nothing either way.
    if (held < 900ms) {
      ++rounds_within_a_second;
      accepted += accepted_now;
    } else {
      every_round_within_a_second = false;
    }
  }
  if (rounds_within_a_second == 0) GTEST_SKIP() << "no rewrite finished within a second on this machine";
  EXPECT_GT(rejected, 0u);
  EXPECT_EQ(accepted, 0u) << node->err();
  if (every_round_within_a_second) {
    EXPECT_EQ(served("rel"), rel);
  }
}

// A finished edit by rename on a node that decides nothing meanwhile is
// still the text a later rewrite in place keeps in force: the node reads its
// policy files when idle too, and says the edit taken before any request. The
// rewrite is then left cut; whether the cut stays set aside or is taken after
// its second, it refuses what the edit refused.
TEST_F(PolicyEditNode, AnEditFinishedOnAnIdleNodeIsWhatARewriteBegunLaterKeeps) {
  struct Case {
    const char* what;
    std::string file;          // under the scratch directory
    std::string edited;        // renamed in place, a finished edit
    std::string taken_line;    // what the node says once it took the edit
    std::string cut;           // a rewrite in place, stopped half way
    std::function<bool()> refused;
  };
  const std::string master = std::string(kMaster) + "\n";
  const std::string both = master + kRel + "\n";
  const Case cases[] = {
      {"rel protected", "prot", both, "protected-refs: reloaded (2 rules)\n", both + "o/a.git:refs/he",
       [&] {
         const HttpReply set_ref = signed_set_ref(kRel, "rel");
         return set_ref.status != 200 && set_ref.body.find("review_required") != std::string::npos;
       }},
      {"bob's write taken away", "acl", "alice o/a.git own\n", "acl: reloaded (1 grants)\n",
       "alice o/a.git own\nbob o/a.git wr", [&] { return !direct_push_lands("bob:tb", "rel"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string rel = served("rel");
    replace_by_rename(dir.file(c.file), c.edited);
    // No request until the node has said it took the edit.
    const bool taken = becomes_true([&] { return node->err().find(c.taken_line) != std::string::npos; });
    ASSERT_TRUE(taken) << node->err();
    write_in_place(dir.file(c.file), c.cut, O_TRUNC);
    EXPECT_TRUE(c.refused()) << node->err();
    EXPECT_EQ(served("rel"), rel);
    node.reset();
    std::filesystem::remove_all(dir.file("repos"));
    std::filesystem::remove_all(dir.file("work"));
  }
}

// A queue tree named relative to the node's working directory: a round
// merges its proposal (git runs in worktrees below it, from elsewhere).
TEST(QueueTreeNode, ARoundOnARelativeQueueTreeMerges) {
  ScratchDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // a root node's jobs reach the tree
  write_file(dir.file("keys"), "");
  write_file(dir.file("ci.json"), R"({"format_version":1,"program":"true","args":[]})");
  ServingNode node({dir.file("repos"), "0", "--keys-file", "keys", "--create", "o/r.git", "--ci-command", "ci.json",
                    "--queue-tree", "qt"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/o/r.git";
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
  write_file(work + "/a.txt", "one\n");
  git(work, {"add", "a.txt"});
  git(work, {"commit", "-q", "-m", "base"});
  ASSERT_EQ(git(work, {"push", "-q", url, "HEAD:refs/heads/main"}).status, 0);
  write_file(work + "/b.txt", "two\n");
  git(work, {"add", "b.txt"});
  git(work, {"commit", "-q", "-m", "proposal"});
  ASSERT_EQ(git(work, {"push", "-q", url, "HEAD:refs/for/main/b"}).status, 0);

  HttpReply run = testing::http_request(node.port(), "POST", "/api/queue/run", {}, R"({"repo":"o/r.git","branch":"main"})");
  ASSERT_EQ(run.status, 200) << run.body << node.err();
  const Json doc = Json::parse(run.body, nullptr, false);
  EXPECT_EQ(doc["merged"], Json::parse("[1]")) << run.body;
  EXPECT_TRUE(doc["stalled"].is_null()) << run.body;
  EXPECT_EQ(git_out(dir.file("repos/o/r.git"), {"rev-parse", "refs/heads/main"}), doc.value("tip", ""));
}

}  // namespace
}  // namespace orvel
