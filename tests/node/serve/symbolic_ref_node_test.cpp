// A name git holds as a symbolic ref is a pointer: no writer moves or
// deletes the ref it points to under that name, through the real node and a
// real git. Under an ACL with a writer (write, not own) and main protected
// with --require-review:
//   - an adopted `alias` pointing to main, and `p` recorded as a branch of
//     its own and then made to point to main by the operator: a signed
//     SetRef or DeleteRef naming either, and a push updating or deleting
//     either over HTTP, are refused naming the target, and git's main keeps
//     its commit;
//   - a writer's SetRef naming a symbolic ref to an unprotected branch is
//     refused the same way, so after an ordinary push to that branch the
//     node is ready and an export of the root is taken.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/node_process.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;
using http::testing::ProgramResult;

constexpr const char* kMain = "team/app.git:refs/heads/main";

class SymbolicRefNode : public ::testing::Test {
 protected:
  SymbolicRefNode() : wendy(31), olga(32) {}

  void SetUp() override {
    root = dir.file("repos");
    repo = root + "/team/app.git";
    std::filesystem::create_directories(root + "/team");
    ASSERT_EQ(git("", {"init", "-q", "--bare", repo}).status, 0);
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
    first = commit("one");
    // The repository as an operator adopts it: main, an unprotected dev, and
    // two symbolic refs.
    ASSERT_EQ(git(work, {"push", "-q", repo, "HEAD:refs/heads/main", "HEAD:refs/heads/dev", "HEAD:refs/heads/p"}).status,
              0);
    ASSERT_EQ(git(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"}).status, 0);
    ASSERT_EQ(git(repo, {"symbolic-ref", "refs/heads/devalias", "refs/heads/dev"}).status, 0);
    write_file(dir.file("keys"), "wendy " + wendy.public_hex() + "\nolga " + olga.public_hex() + "\n");
    write_file(dir.file("auth"), "wendy:tw\nolga:to\n");
    write_file(dir.file("acl"), "wendy team/app.git write\nolga team/app.git own\nolga @node auditor\n");
    write_file(dir.file("protected"), std::string(kMain) + "\n");
    write_file(dir.file("pool"), "olga\nwendy\n");
  }

  std::string commit(const std::string& what) {
    git(work, {"commit", "-q", "--allow-empty", "-m", what});
    return git_out(work, {"rev-parse", "HEAD"});
  }

  void start() {
    node.reset();
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{root, "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                                 "--acl-file", dir.file("acl"), "--protected-refs", dir.file("protected"),
                                 "--require-review", "--reviewers-file", dir.file("pool")},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string url() const { return "http://wendy:tw@127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }
  ProgramResult push(const std::vector<std::string>& refspecs) {
    std::vector<std::string> args = {"push", url()};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return git(work, args);
  }
  std::string in_git(const std::string& ref) {
    ProgramResult r = git(repo, {"rev-parse", "--verify", "-q", ref});
    return r.status == 0 ? r.out.substr(0, 40) : "";
  }
  std::string symbolic(const std::string& ref) {
    ProgramResult r = git(repo, {"symbolic-ref", "-q", ref});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(node->port(), method, target, basic_auth("olga", "to"), body);
  }
  Json view_refs() { return Json::parse(call("GET", "/api/view").body, nullptr, false)["refs"]; }
  // wendy's signed op.
  HttpReply submit(OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    return http_request(node->port(), "POST", "/api/submit", basic_auth("wendy", "tw"),
                        submit_envelope(wendy, "wendy", op));
  }

  // Every way wendy names `name` (a symbolic ref to `target`) is refused
  // with the target named, and git's target and the pointer stay as they were.
  void expect_every_update_refused(const std::string& name, const std::string& target,
                                   const std::optional<std::string>& logged) {
    const std::string held = in_git(target);
    ASSERT_FALSE(held.empty());
    const std::string told = "refs/heads/" + name + " is a symbolic ref to refs/heads/" + target + " in git";
    const std::string key = "team/app.git:refs/heads/" + name;
    const std::string told_op = key + " is a symbolic ref to team/app.git:refs/heads/" + target + " in git";
    const std::string unreviewed = commit("unreviewed " + name);

    const std::optional<ContentHash> prev = logged ? parse_git_oid(*logged) : std::nullopt;
    const struct {
      const char* what;
      OpKind kind;
    } ops[] = {
        {"a SetRef at the target's commit", op::SetRef{key, *parse_git_oid(held), prev}},
        {"a SetRef at an unreviewed commit", op::SetRef{key, *parse_git_oid(unreviewed), prev}},
        {"a DeleteRef", op::DeleteRef{key, prev}},
    };
    // The unreviewed commit is in the repository, so only the name stops the op.
    ASSERT_EQ(git(work, {"push", "-q", repo, "HEAD:refs/heads/objects-" + name}).status, 0);
    for (const auto& o : ops) {
      SCOPED_TRACE(o.what);
      HttpReply r = submit(o.kind);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find(told_op), std::string::npos) << r.body;
    }
    const struct {
      const char* what;
      std::vector<std::string> refspecs;
    } pushes[] = {
        {"a push of an unreviewed commit", {"HEAD:refs/heads/" + name}},
        {"a forced push", {"+HEAD:refs/heads/" + name}},
        {"a deletion", {":refs/heads/" + name}},
    };
    for (const auto& p : pushes) {
      SCOPED_TRACE(p.what);
      ProgramResult r = push(p.refspecs);
      EXPECT_NE(r.status, 0) << "the push was taken";
      EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    }
    EXPECT_EQ(in_git(target), held) << "git's " << target << " moved";
    EXPECT_EQ(symbolic("refs/heads/" + name), "refs/heads/" + target);
    const Json refs = view_refs();
    EXPECT_EQ(refs.contains(key), logged.has_value()) << refs.dump();
    git(repo, {"update-ref", "-d", "refs/heads/objects-" + name});
  }

  ScratchDir dir;
  Signer wendy, olga;
  std::string root, repo, work, first;
  std::unique_ptr<ServingNode> node;
};

TEST_F(SymbolicRefNode, AWriterMovesNoProtectedBranchThroughASymbolicRef) {
  start();
  EXPECT_FALSE(view_refs().contains("team/app.git:refs/heads/alias"));
  {
    SCOPED_TRACE("an adopted symbolic ref");
    expect_every_update_refused("alias", "main", std::nullopt);
  }

  // p was a branch of its own when the log recorded it; the operator then
  // made it point to main while the node was stopped.
  node.reset();
  ASSERT_EQ(git(repo, {"update-ref", "-d", "refs/heads/p"}).status, 0);
  ASSERT_EQ(git(repo, {"symbolic-ref", "refs/heads/p", "refs/heads/main"}).status, 0);
  start();
  EXPECT_NE(node->err().find("orvel: UNRECONCILED team/app.git:refs/heads/p: git holds this name as a symbolic ref "
                             "to refs/heads/main"),
            std::string::npos)
      << node->err();
  {
    SCOPED_TRACE("a recorded branch made a symbolic ref");
    expect_every_update_refused("p", "main", first);
  }
  EXPECT_EQ(in_git("refs/heads/main"), first);
}

// A writer's op naming a symbolic ref to an unprotected branch lands nothing
// that git cannot hold: the next push to the branch leaves the node ready,
// and the root exports.
TEST_F(SymbolicRefNode, AnOpNamingASymbolicRefLeavesReadinessAndExportsWhole) {
  start();
  HttpReply named = submit(op::SetRef{"team/app.git:refs/heads/devalias", *parse_git_oid(first), std::nullopt});
  EXPECT_EQ(named.status, 400) << named.body;
  EXPECT_NE(named.body.find("is a symbolic ref to team/app.git:refs/heads/dev in git"), std::string::npos)
      << named.body;
  const std::string second = commit("two");
  ProgramResult pushed = push({"HEAD:refs/heads/dev"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(in_git("refs/heads/devalias"), second);
  HttpReply ready = call("GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(call("GET", "/api/ref-agreement").body, R"({"agree":true,"findings":[],"format_version":1})");

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    start();
    EXPECT_EQ(call("GET", "/readyz").status, 200) << node->err();
  }
  node.reset();
  const NodeRun exported = run_node_binary({"--export", root, dir.file("export")});
  EXPECT_EQ(exported.status, 0) << exported.err;
}

}  // namespace
}  // namespace orvel::testing
