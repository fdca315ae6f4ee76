// The refs the log records are the refs git holds, through the real node:
//   - a repository placed under the root before the first start with keys
//     has its refs recorded at that start, keeps its branches through a
//     refused push, and takes a fast-forward push and a branch deletion;
//   - so does a root served without keys first, then restarted with them;
//   - a ref made in git outside the running node keeps its value through a
//     push the node refuses, and blocks a signed SetRef under or over it;
//   - a signed SetRef whose repository is not exactly one the node serves
//     (`o/r` without `.git`, a repository not under the root) is refused
//     before it lands, and readiness holds before and after a restart;
//   - commits pushed while the node served without keys stay on their
//     branches at the next start with keys: a fast-forward is recorded and
//     takes pushes, a force-push to another history keeps its commit and is
//     reported, and a branch set back while the node was stopped is still
//     moved forward;
//   - a symbolic ref is never recorded nor moved through, over pushes and
//     restarts; a repository adopted past --repo-ref-limit takes pushes to
//     its branches; names that are not UTF-8 are reported and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;
using http::testing::ProgramResult;

class AdoptedRefs : public ::testing::Test {
 protected:
  AdoptedRefs() : writer(31) {}

  void SetUp() override {
    root = dir.file("repos");
    repo = root + "/team/app.git";
    std::filesystem::create_directories(root + "/team");
    ASSERT_EQ(git("", {"init", "-q", "--bare", repo}).status, 0);
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
    first = commit("one");
    // Local pushes: the repository is filled before any node has seen it.
    ASSERT_EQ(git(work, {"push", "-q", repo, "HEAD:refs/heads/main", "HEAD:refs/heads/side"}).status, 0);
    write_file(dir.file("keys"), "ww " + writer.public_hex() + "\n");
  }

  std::string commit(const std::string& what) {
    git(work, {"commit", "-q", "--allow-empty", "-m", what});
    return git_out(work, {"rev-parse", "HEAD"});
  }

  void start(bool keys = true, std::vector<std::string> more = {}) {
    node.reset();
    std::vector<std::string> args = {root, "0"};
    if (keys) args.insert(args.end(), {"--keys-file", dir.file("keys")});
    args.insert(args.end(), more.begin(), more.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  ProgramResult push(const std::vector<std::string>& refspecs) {
    std::vector<std::string> args = {"push", "-q", url()};
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return git(work, args);
  }
  Json agreement() {
    HttpReply r = http_request(node->port(), "GET", "/api/ref-agreement", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }
  std::string in_git(const std::string& ref) {
    ProgramResult r = git(repo, {"rev-parse", "--verify", "-q", ref});
    return r.status == 0 ? r.out.substr(0, 40) : "";
  }
  Json view_refs() {
    HttpReply view = http_request(node->port(), "GET", "/api/view", auth);
    EXPECT_EQ(view.status, 200) << view.body;
    return Json::parse(view.body, nullptr, false)["refs"];
  }
  void expect_agreement(const std::string& when) {
    SCOPED_TRACE(when);
    HttpReply agreement = http_request(node->port(), "GET", "/api/ref-agreement", auth);
    EXPECT_EQ(agreement.body, R"({"agree":true,"findings":[],"format_version":1})");
    HttpReply ready = http_request(node->port(), "GET", "/readyz", auth);
    EXPECT_EQ(ready.status, 200) << ready.body;
  }
  HttpReply set_ref(const std::string& name, const std::string& hex) {
    ViewOp op;
    op.kind = op::SetRef{name, *parse_git_oid(hex), std::nullopt};
    return http_request(node->port(), "POST", "/api/submit", auth, submit_envelope(writer, "ww", op));
  }

  // After a refused push, a fast-forward of main and the deletion of side
  // land in git and in the log alike.
  void push_forward_and_delete() {
    const std::string second = commit("two");
    ProgramResult refused = git(work, {"push", url(), "HEAD:refs/heads/main", "HEAD:refs/for/main"});
    EXPECT_NE(refused.status, 0) << "a proposal without a topic was taken";
    EXPECT_EQ(in_git("refs/heads/main"), first) << "a refused push moved a branch git held";
    EXPECT_EQ(in_git("refs/heads/side"), first);
    expect_agreement("after a refused push");

    ProgramResult forward = git(work, {"push", "-q", url(), "HEAD:refs/heads/main"});
    EXPECT_EQ(forward.status, 0) << forward.err;
    EXPECT_EQ(in_git("refs/heads/main"), second);
    ProgramResult deleted = git(work, {"push", "-q", url(), ":refs/heads/side"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(in_git("refs/heads/side"), "");
    const Json refs = view_refs();
    EXPECT_TRUE(refs.contains("team/app.git:refs/heads/main")) << refs.dump();
    EXPECT_FALSE(refs.contains("team/app.git:refs/heads/side")) << refs.dump();
    expect_agreement("after the pushes");
  }

  ScratchDir dir;
  Signer writer;
  std::string root, repo, work, first;
  std::vector<std::pair<std::string, std::string>> auth;  // the credentials every request sends
  std::unique_ptr<ServingNode> node;
};

TEST_F(AdoptedRefs, ARepositoryPlacedBeforeTheFirstStartKeepsItsBranchesAndTakesPushes) {
  start();
  EXPECT_NE(node->err().find("orvel: recorded team/app.git:refs/heads/main \u2014 git held this ref and the log did "
                             "not, so the log now records git's value\n"),
            std::string::npos)
      << node->err();
  expect_agreement("after the first start");
  push_forward_and_delete();
  // The next start finds nothing to record.
  start();
  EXPECT_EQ(node->err().find("orvel: recorded"), std::string::npos) << node->err();
  expect_agreement("after a restart");
}

TEST_F(AdoptedRefs, ARootServedWithoutKeysThenWithKeysTakesPushes) {
  start(false);
  const std::string extra = commit("served without keys");
  ASSERT_EQ(git(work, {"push", "-q", url(), "HEAD:refs/heads/later"}).status, 0);
  start();
  EXPECT_EQ(in_git("refs/heads/later"), extra);
  EXPECT_TRUE(view_refs().contains("team/app.git:refs/heads/later"));
  push_forward_and_delete();
}

// A ref made in git while the node runs is one the log does not hold: a
// push to it is refused, and git keeps it as it was; a name git could not
// hold beside it is refused whoever made it. The next start records it.
TEST_F(AdoptedRefs, ARefMadeOutsideTheNodeIsNeitherLostNorShadowed) {
  start();
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/ext/x", first}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/out", first}).status, 0);
  commit("on ext");
  ProgramResult refused = git(work, {"push", url(), "HEAD:refs/heads/ext/x", "HEAD:refs/heads/out"});
  EXPECT_NE(refused.status, 0) << "a push of refs the log does not hold was taken";
  EXPECT_EQ(in_git("refs/heads/ext/x"), first) << "a refused push moved a ref git held";
  EXPECT_EQ(in_git("refs/heads/out"), first) << "a refused push moved a ref git held";

  const struct {
    const char* what;
    const char* name;
    const char* says;
  } cases[] = {
      {"over a ref git holds", "team/app.git:refs/heads/ext", "cannot be created while team/app.git:refs/heads/ext/x exists in git"},
      {"under a ref git holds", "team/app.git:refs/heads/out/y", "cannot be created while team/app.git:refs/heads/out exists in git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = set_ref(c.name, first);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_FALSE(view_refs().contains(c.name));
  }
  start();
  EXPECT_TRUE(view_refs().contains("team/app.git:refs/heads/ext/x"));
  expect_agreement("after the restart that recorded them");
}

// A push creating refs/heads/race/x and a signed SetRef of refs/heads/race,
// sent at once, rounds over: git cannot hold both, so at most one lands, and
// git and the log agree on which.
TEST_F(AdoptedRefs, APushAndASetRefThatCannotStandTogetherNeverBothLand) {
  start();
  commit("race");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string below = "refs/heads/race" + std::to_string(round) + "/x";
    const std::string above = "refs/heads/race" + std::to_string(round);
    auto pushing = std::async(std::launch::async, [&] { return git(work, {"push", "-q", url(), "HEAD:" + below}); });
    HttpReply set = set_ref("team/app.git:" + above, first);
    const ProgramResult pushed = pushing.get();
    EXPECT_FALSE(set.status == 200 && pushed.status == 0) << set.body;
    EXPECT_EQ(in_git(above) != "", set.status == 200) << set.body;
    EXPECT_EQ(in_git(below) != "", pushed.status == 0) << pushed.err;
    expect_agreement("after the race");
  }
}

// A SetRef of `o/r:...` (no `.git`: under an ACL that lets ww write o/r,
// grants read both names as one repository) and one of a repository the
// node does not serve are refused before they land, with an ACL and without;
// readiness holds, also after a restart.
TEST_F(AdoptedRefs, ASetRefOfARepositoryNotServedIsRefused) {
  std::filesystem::create_directories(root + "/o");
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/o/r.git"}).status, 0);
  ASSERT_EQ(git(work, {"push", "-q", root + "/o/r.git", "HEAD:refs/heads/main"}).status, 0);
  write_file(dir.file("auth"), "ww:tw\n");
  write_file(dir.file("acl"), "ww o/r write\nww o/none write\nww @node auditor\n");
  for (const bool with_acl : {true, false}) {
    SCOPED_TRACE(with_acl ? "with an ACL" : "without an ACL");
    std::vector<std::string> options;
    if (with_acl) options = {"--auth-file", dir.file("auth"), "--acl-file", dir.file("acl")};
    auth = with_acl ? basic_auth("ww", "tw") : decltype(auth){};
    start(true, options);
    expect_agreement("before");
    for (const char* name : {"o/r:refs/heads/x", "o/none.git:refs/heads/x", "o/r.git/:refs/heads/x"}) {
      SCOPED_TRACE(name);
      HttpReply r = set_ref(name, first);
      EXPECT_EQ(r.status / 100, 4) << r.body;
      EXPECT_FALSE(view_refs().contains(name));
    }
    const std::string served = with_acl ? "o/r.git:refs/heads/x" : "o/r.git:refs/heads/y";
    HttpReply fine = set_ref(served, first);
    EXPECT_EQ(fine.status, 200) << fine.body;
    expect_agreement("after the writes");
    start(true, options);
    expect_agreement("after a restart");
  }
}

// Keys, then a window without keys in which main is pushed forward and side
// force-pushed to another history, then keys again: no start takes a commit
// off a branch that only git holds. main is recorded from the log's value
// and takes the next push; side keeps its commit and is reported with both
// commits at every start; a branch an operator set back to an ancestor while
// the node was stopped is still moved forward to the log.
TEST_F(AdoptedRefs, CommitsPushedWhileServedWithoutKeysStayOnTheirBranches) {
  start();
  const std::string second = commit("two");
  ASSERT_EQ(push({"HEAD:refs/heads/back"}).status, 0);

  start(false);
  const std::string ahead = commit("pushed without keys");
  ASSERT_EQ(push({"HEAD:refs/heads/main"}).status, 0);
  ASSERT_EQ(git(work, {"checkout", "-q", "--orphan", "apart"}).status, 0);
  const std::string apart = commit("another history");
  ASSERT_EQ(push({"+HEAD:refs/heads/side"}).status, 0);
  ASSERT_EQ(git(work, {"checkout", "-q", "main"}).status, 0);
  node.reset();
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/back", first}).status, 0);  // set back while stopped

  const std::string side_line = "orvel: UNRECONCILED team/app.git:refs/heads/side: git holds " + apart +
                                " and the log " + first +
                                ", and neither descends from the other, so git keeps its commit \u2014 the log and "
                                "this repo disagree and only an operator can say which is right\n";
  start();
  EXPECT_NE(node->err().find("orvel: advanced team/app.git:refs/heads/main \u2014 git was ahead of the log (its "
                             "commit descends from the log's), so the log now records git's value\n"),
            std::string::npos)
      << node->err();
  EXPECT_NE(node->err().find(side_line), std::string::npos) << node->err();
  EXPECT_NE(node->err().find("orvel: reconciled team/app.git:refs/heads/back \u2014 git was behind the log and has "
                             "been moved to it\n"),
            std::string::npos)
      << node->err();
  EXPECT_EQ(node->err().find("orvel: reconciled team/app.git:refs/heads/main"), std::string::npos) << node->err();
  EXPECT_EQ(in_git("refs/heads/main"), ahead);
  EXPECT_EQ(in_git("refs/heads/side"), apart);
  EXPECT_EQ(in_git("refs/heads/back"), second);
  // What is left is side, with both commits, and it keeps the node unready.
  const Json found = agreement();
  EXPECT_EQ(found["findings"].dump(), R"([{"git_oid":")" + apart + R"(","log_oid":")" + first +
                                          R"(","reason":"git and the log hold commits of which neither descends from )"
                                          R"(the other","ref":"team/app.git:refs/heads/side","state":"diverged"}])");
  EXPECT_EQ(http_request(node->port(), "GET", "/readyz", auth).status, 503);

  const std::string next = commit("after the window");
  ProgramResult forward = push({"HEAD:refs/heads/main"});
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(in_git("refs/heads/main"), next);

  start();
  EXPECT_EQ(node->err().find("orvel: advanced"), std::string::npos) << node->err();
  EXPECT_EQ(node->err().find("orvel: reconciled"), std::string::npos) << node->err();
  EXPECT_NE(node->err().find(side_line), std::string::npos) << node->err();
  EXPECT_EQ(in_git("refs/heads/main"), next);
  EXPECT_EQ(in_git("refs/heads/side"), apart);
  EXPECT_EQ(agreement()["findings"].size(), 1u);
}

// Commits pushed while the node was stopped, then the middle one lost: git
// cannot read the history between the log's commit and its own, so the
// start says so with what to run, counts it, and moves neither side.
TEST_F(AdoptedRefs, ARefWhoseHistoryGitCannotReadIsReportedAndLeft) {
  start();
  node.reset();
  const std::string second = commit("two");
  const std::string third = commit("three");
  ASSERT_EQ(git(work, {"push", "-q", repo, "HEAD:refs/heads/main"}).status, 0);
  const std::string loose = repo + "/objects/" + second.substr(0, 2) + "/" + second.substr(2);
  ASSERT_TRUE(std::filesystem::exists(loose)) << "the push packed its objects";
  std::filesystem::remove(loose);

  start();
  EXPECT_NE(node->err().find("orvel: UNRECONCILED team/app.git:refs/heads/main: git holds " + third + " and the log " +
                             first + ", and git cannot read the history between the log's commit and git's: the "
                             "object " + second + " is missing or damaged; nothing was moved: run `git fsck` in "
                             "team/app.git"),
            std::string::npos)
      << node->err();
  EXPECT_EQ(node->err().find("neither descends"), std::string::npos) << node->err();
  EXPECT_EQ(node->err().find("orvel: advanced"), std::string::npos) << node->err();
  EXPECT_EQ(in_git("refs/heads/main"), third);
  EXPECT_EQ(view_refs()["team/app.git:refs/heads/main"].dump().find(first) != std::string::npos, true)
      << view_refs().dump();
  const Json found = agreement();
  ASSERT_EQ(found["findings"].size(), 1u) << found.dump();
  EXPECT_EQ(found["findings"][0]["state"], "history_unreadable");
  HttpReply ready = http_request(node->port(), "GET", "/readyz", auth);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(Json::parse(ready.body, nullptr, false)["checks"]["ref_disagreements"], 1) << ready.body;
}

// The log's commits sit in a pack cut short by 20 bytes (a partial copy:
// git says the pack "does not match index" and answers "missing" for what
// is in it), while git moved one branch back to the parent, force-pushed
// another to a sibling and deleted a third. The start retracts nothing: each
// is reported with what git said and the `git fsck` advice, and git and the
// log keep their values. With the pack restored, the next start settles them
// as it would have without the damage.
TEST_F(AdoptedRefs, APackGitCannotReadRetractsNothingAndTheRestoredPackSettles) {
  start();
  const std::string logged = commit("in the log");
  ASSERT_EQ(push({"HEAD:refs/heads/behind", "HEAD:refs/heads/sibling", "HEAD:refs/heads/gone"}).status, 0);
  node.reset();
  ASSERT_EQ(git(repo, {"repack", "-q", "-a", "-d"}).status, 0);
  std::filesystem::path pack;
  for (const auto& entry : std::filesystem::directory_iterator(repo + "/objects/pack")) {
    if (entry.path().extension() == ".pack") pack = entry.path();
  }
  ASSERT_FALSE(pack.empty());
  // Git's moves, made while the pack could be read.
  ASSERT_EQ(git(work, {"checkout", "-q", "--detach", first}).status, 0);
  const std::string sibling = commit("a sibling");
  ASSERT_EQ(git(work, {"push", "-q", repo, "+HEAD:refs/heads/sibling"}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/behind", first}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "-d", "refs/heads/gone"}).status, 0);
  const std::string whole = read_file(pack.string());
  std::filesystem::permissions(pack, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  write_file(pack.string(), whole.substr(0, whole.size() - 20));

  start();
  const std::string& err = node->err();
  EXPECT_EQ(err.find("orvel: retracted"), std::string::npos) << err;
  EXPECT_EQ(err.find("orvel: reconciled"), std::string::npos) << err;
  const struct {
    const char* ref;
    std::string git_value;
  } moved[] = {{"behind", first}, {"gone", "nothing"}, {"sibling", sibling}};
  for (const auto& m : moved) {
    SCOPED_TRACE(m.ref);
    const std::string line = "orvel: UNRECONCILED team/app.git:refs/heads/" + std::string(m.ref) + ": git holds " +
                             m.git_value + " and the log " + logged +
                             ", and git cannot read the history between the log's commit and git's: the log's "
                             "commit " + logged + " is damaged (git could not read it: error: packfile ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string rest = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(has(rest, "does not match index")) << rest;
    EXPECT_TRUE(has(rest, "; nothing was moved: run `git fsck` in team/app.git")) << rest;
  }
  EXPECT_EQ(in_git("refs/heads/behind"), first);
  EXPECT_EQ(in_git("refs/heads/sibling"), sibling);
  EXPECT_EQ(in_git("refs/heads/gone"), "");
  Json refs = view_refs();
  for (const char* ref : {"behind", "sibling", "gone"}) {
    EXPECT_TRUE(has(refs["team/app.git:refs/heads/" + std::string(ref)].dump(), logged)) << ref << refs.dump();
  }
  const Json found = agreement();
  ASSERT_EQ(found["findings"].size(), 3u) << found.dump();
  for (const Json& f : found["findings"]) EXPECT_EQ(f["state"], "history_unreadable") << f.dump();

  node.reset();
  write_file(pack.string(), whole);
  start();
  EXPECT_EQ(node->err().find("orvel: retracted"), std::string::npos) << node->err();
  for (const char* ref : {"behind", "gone"}) {
    EXPECT_TRUE(has(node->err(), "orvel: reconciled team/app.git:refs/heads/" + std::string(ref) +
                                     " \u2014 git was behind the log and has been moved to it\n"))
        << node->err();
    EXPECT_EQ(in_git("refs/heads/" + std::string(ref)), logged) << ref;
  }
  EXPECT_TRUE(has(node->err(), "orvel: UNRECONCILED team/app.git:refs/heads/sibling: git holds " + sibling +
                                   " and the log " + logged + ", and neither descends from the other"))
      << node->err();
  EXPECT_EQ(in_git("refs/heads/sibling"), sibling);
  refs = view_refs();
  for (const char* ref : {"behind", "sibling", "gone"}) {
    EXPECT_TRUE(has(refs["team/app.git:refs/heads/" + std::string(ref)].dump(), logged)) << ref << refs.dump();
  }
}

// Twenty branches moved ahead in git over commits git ends on when it reads
// them (damaged loose objects), beside main moved 300 commits ahead: each
// damaged branch is its own finding with the `git fsck` advice, and main is
// advanced as without them.
TEST_F(AdoptedRefs, DamagedCommitsLeaveAHealthyBranchItsOwnAnswer) {
  constexpr int kDamaged = 20;
  start();
  const std::string tree = git_out(work, {"rev-parse", "HEAD^{tree}"});
  std::vector<std::string> damaged, above, refspecs;
  for (int i = 0; i < kDamaged; ++i) {
    damaged.push_back(git_out(work, {"commit-tree", tree, "-p", first, "-m", "damaged " + std::to_string(i)}));
    refspecs.push_back(damaged.back() + ":refs/heads/d" + std::to_string(i));
  }
  ASSERT_EQ(push(refspecs).status, 0);
  node.reset();
  // Every object loose, one file each (the node's upkeep packs what a push
  // brought): the packs taken out and unpacked.
  std::vector<std::string> packs;
  for (const auto& entry : std::filesystem::directory_iterator(repo + "/objects/pack")) {
    if (entry.path().extension() == ".pack") packs.push_back(read_file(entry.path().string()));
  }
  std::filesystem::remove_all(repo + "/objects/pack");
  std::filesystem::create_directories(repo + "/objects/pack");
  for (const std::string& pack : packs) {
    http::testing::RunningProgram unpack({"git", "-C", repo, "unpack-objects", "-q"});
    unpack.write_stdin(pack);
    ASSERT_EQ(unpack.wait().status, 0);
  }
  refspecs.clear();
  for (int i = 0; i < kDamaged; ++i) {
    above.push_back(git_out(work, {"commit-tree", tree, "-p", damaged[i], "-m", "above " + std::to_string(i)}));
    refspecs.push_back(above.back() + ":refs/heads/d" + std::to_string(i));
  }
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    const std::string msg = "ahead " + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\ncommitter Test <test@example.invalid> " + std::to_string(1700000000 + i) +
              " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + (i == 0 ? "from " + first + "\n" : "") + "\n";
  }
  http::testing::RunningProgram importer({"git", "-C", work, "fast-import", "--quiet", "--force"});
  importer.write_stdin(stream);
  ASSERT_EQ(importer.wait().status, 0);
  const std::string ahead = git_out(work, {"rev-parse", "refs/heads/main"});
  refspecs.push_back("refs/heads/main:refs/heads/main");
  std::vector<std::string> args = {"push", "-q", repo};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  ASSERT_EQ(git(work, args).status, 0);
  for (const std::string& id : damaged) {
    // Its zlib check bytes zeroed: git reads the header and ends on the body.
    const std::string file = repo + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    std::string bytes = read_file(file);
    ASSERT_GT(bytes.size(), 4u) << "no loose object " << id;
    bytes.replace(bytes.size() - 4, 4, std::string(4, '\0'));
    std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    write_file(file, bytes);
  }

  start();
  const std::string& err = node->err();
  EXPECT_TRUE(has(err, "orvel: advanced team/app.git:refs/heads/main \u2014 git was ahead of the log")) << err;
  EXPECT_EQ(err.find("orvel: retracted"), std::string::npos) << err;
  EXPECT_EQ(err.find("orvel: reconciled"), std::string::npos) << err;
  for (int i = 0; i < kDamaged; ++i) {
    EXPECT_TRUE(has(err, "orvel: UNRECONCILED team/app.git:refs/heads/d" + std::to_string(i) + ": git holds " +
                             above[i] + " and the log " + damaged[i] +
                             ", and git cannot read the history between the log's commit and git's: the object " +
                             damaged[i] + " is missing or damaged (git ended while reading it); nothing was moved: "
                             "run `git fsck` in team/app.git"))
        << i << err;
    EXPECT_EQ(in_git("refs/heads/d" + std::to_string(i)), above[i]);
  }
  EXPECT_EQ(in_git("refs/heads/main"), ahead);
  EXPECT_TRUE(has(view_refs()["team/app.git:refs/heads/main"].dump(), ahead)) << view_refs().dump();
}

// A symbolic ref in an adopted repository is never recorded as a ref of its
// own and never moved through: after a push to its target and three
// restarts, the target keeps the pushed commit, the symbolic ref still
// points to it, and git and the log agree throughout.
TEST_F(AdoptedRefs, ASymbolicRefFollowsItsTargetThroughPushesAndRestarts) {
  ASSERT_EQ(git(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"}).status, 0);
  start();
  EXPECT_EQ(node->err().find("refs/heads/alias"), std::string::npos) << node->err();
  EXPECT_FALSE(view_refs().contains("team/app.git:refs/heads/alias"));
  expect_agreement("after the first start");
  const std::string second = commit("two");
  ProgramResult pushed = push({"HEAD:refs/heads/main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(in_git("refs/heads/alias"), second);
  expect_agreement("after the push");
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    start();
    EXPECT_EQ(node->err().find("refs/heads/alias"), std::string::npos) << node->err();
    EXPECT_EQ(node->err().find("orvel: reconciled"), std::string::npos) << node->err();
    EXPECT_EQ(in_git("refs/heads/main"), second);
    EXPECT_EQ(git_out(repo, {"symbolic-ref", "refs/heads/alias"}), "refs/heads/main");
    expect_agreement("after a restart");
  }
}

// Every ref git held at the first start is recorded, past --repo-ref-limit:
// a push moving or deleting one lands, and only a new ref is refused while
// the repository is over the limit.
TEST_F(AdoptedRefs, ARepositoryAdoptedPastTheRefLimitTakesPushesToItsBranches) {
  std::vector<std::string> args = {"push", "-q", repo};
  for (int i = 0; i < 150; ++i) args.push_back("HEAD:refs/heads/b" + std::to_string(1000 + i));
  ASSERT_EQ(git(work, args).status, 0);
  start(true, {"--repo-ref-limit", "100"});
  EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
  expect_agreement("after the first start");
  const std::string second = commit("two");
  ProgramResult forward = push({"HEAD:refs/heads/main", "HEAD:refs/heads/b1149"});
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_EQ(in_git("refs/heads/main"), second);
  EXPECT_EQ(in_git("refs/heads/b1149"), second);
  ProgramResult deleted = push({":refs/heads/b1000"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  ProgramResult created = push({"HEAD:refs/heads/fresh"});
  EXPECT_NE(created.status, 0);
  EXPECT_NE(created.err.find("--repo-ref-limit"), std::string::npos) << created.err;
  EXPECT_EQ(in_git("refs/heads/fresh"), "");
  expect_agreement("after the pushes");
}

// Names git holds that are not UTF-8 are each reported under their own
// bytes, counted as disagreements, and never recorded under another name.
TEST_F(AdoptedRefs, RefNamesThatAreNotUtf8AreReportedAndCounted) {
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/caf\xe8", first}).status, 0);
  ASSERT_EQ(git(repo, {"update-ref", "refs/heads/caf\xe9", first}).status, 0);
  start();
  const std::string& err = node->err();
  for (const char* byte : {"e8", "e9"}) {
    EXPECT_NE(err.find("orvel: UNRECONCILED \"team/app.git:refs/heads/caf\\x{" + std::string(byte) +
                       "}\": in git, not in the log, and its name is not UTF-8, so the log cannot hold it \u2014"),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(err.find("orvel: recorded team/app.git:refs/heads/caf"), std::string::npos) << err;
  const Json found = agreement();
  EXPECT_EQ(found["agree"], false);
  ASSERT_EQ(found["findings"].size(), 2u) << found.dump();
  for (const Json& f : found["findings"]) EXPECT_EQ(f["state"], "git_only");
  HttpReply ready = http_request(node->port(), "GET", "/readyz", auth);
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(Json::parse(ready.body, nullptr, false)["checks"]["ref_disagreements"], 2) << ready.body;
  const Json refs = view_refs();
  for (auto it = refs.begin(); it != refs.end(); ++it) {
    EXPECT_EQ(it.key().find("refs/heads/caf"), std::string::npos) << it.key();
  }
  const std::string second = commit("two");
  EXPECT_EQ(push({"HEAD:refs/heads/main"}).status, 0);
  EXPECT_EQ(in_git("refs/heads/main"), second);
}

}  // namespace
}  // namespace orvel::testing
