// No pusher takes the node from the others by what its refs make the node
// keep, through the real orvel-node and git on loopback:
//  - an account with only `propose` pushes proposals up to its limit in a
//    repository, and a push past it (whole or one more) is refused by git's
//    report naming --account-proposal-limit, with nothing recorded; the owner's
//    pushes fill the repository up to --repo-ref-limit, one more new ref is
//    refused naming it, and the owner's ordinary push to main still lands;
//    a restarted node holds the same counts, and a deletion makes room;
//  - an op whose log entry is longer than a line (here a line cut short for
//    the test) is refused for itself, a push holding it refused with its refs
//    not moved, and the writer goes on: later ops and pushes land and the
//    node never says its log is no longer durable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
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
using http::testing::ProgramResult;
using nlohmann::json;
using testing::basic_auth;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

constexpr const char* kNotDurable = "no longer durable";

// A platform node serving team/site, with its git work tree: root owns the
// repository, pat may only propose to it.
class RefLimitsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\npat:pat-token\n");
    write_file(dir.file("acl"), "root @node write\nroot team/site write\npat team/site propose\n");
    write_file(dir.file("keys"), "ops/bob " + bob.public_hex() + "\n");
    root = dir.file("repos");
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  }

  void start(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env = {}) {
    credentials.clear();
    if (std::find(extra.begin(), extra.end(), "--auth-file") != extra.end()) credentials = basic_auth("root", "op-token");
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--create", "team/site.git"};
    args.insert(args.end(), extra.begin(), extra.end());
    node.reset();
    node = std::make_unique<ServingNode>(args, dir.path(), env);
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/site.git"; }

  // A new commit on the work tree's HEAD; its id.
  std::string commit(const std::string& what) {
    write_file(work + "/file.txt", what + "\n");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", what});
    return git_out(work, {"rev-parse", "HEAD"});
  }

  // git push of the refspecs as `user` (none: no credentials).
  ProgramResult push(const std::string& user, const std::string& secret, std::vector<std::string> refspecs) {
    std::vector<std::string> args;
    if (!user.empty()) args = {"-c", "http.extraHeader=Authorization: Basic " + base64_encode(user + ":" + secret)};
    args.insert(args.end(), {"push", "--porcelain", url()});
    args.insert(args.end(), refspecs.begin(), refspecs.end());
    return git(work, args);
  }
  ProgramResult as_root(std::vector<std::string> refspecs) { return push("root", "op-token", std::move(refspecs)); }
  ProgramResult as_pat(std::vector<std::string> refspecs) { return push("pat", "pat-token", std::move(refspecs)); }

  bool git_holds(const std::string& ref) {
    return git(root + "/team/site.git", {"rev-parse", "--verify", "-q", ref}).status == 0;
  }
  bool log_holds(const std::string& ref) {
    HttpReply r = testing::http_request(node->port(), "GET", "/api/view", basic_auth("root", "op-token"));
    EXPECT_EQ(r.status, 200) << r.body;
    json v = json::parse(r.body, nullptr, false);
    return v.is_object() && v.contains("refs") && v["refs"].contains("team/site.git:" + ref);
  }

  // The node answers, and has never said its log stopped being durable.
  void expect_serving() {
    EXPECT_EQ(testing::http_request(node->port(), "GET", "/healthz", credentials).status, 200) << node->err();
    EXPECT_FALSE(node->wait_exit(0ms).has_value()) << node->err();
    EXPECT_EQ(node->err().find(kNotDurable), std::string::npos) << node->err();
  }

  ScratchDir dir;
  Signer bob{3};
  std::string root;
  std::string work;
  std::unique_ptr<ServingNode> node;
  std::vector<std::pair<std::string, std::string>> credentials;  // root's, on a node with an auth file
};

std::string proposal(int n) { return "refs/for/main/pat/t" + std::to_string(n); }

TEST_F(RefLimitsNode, ProposalsPastTheRefLimitsAreRefusedNamingThemWhileTheOwnersPushLands) {
  const std::vector<std::string> limits = {"--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                                           "--repo-ref-limit", "6", "--account-proposal-limit", "3"};
  start(limits);
  commit("base");
  ProgramResult first = as_root({"HEAD:refs/heads/main"});
  ASSERT_EQ(first.status, 0) << first.err << node->err();

  // Four proposals in one push pass pat's three: the push is refused whole.
  std::vector<std::string> four;
  for (int n = 1; n <= 4; ++n) four.push_back("HEAD:" + proposal(n));
  ProgramResult whole = as_pat(four);
  EXPECT_NE(whole.status, 0);
  EXPECT_NE(whole.err.find("--account-proposal-limit"), std::string::npos) << whole.err;
  for (int n = 1; n <= 4; ++n) {
    EXPECT_FALSE(git_holds(proposal(n))) << n;
    EXPECT_FALSE(log_holds(proposal(n))) << n;
  }

  // Three land; the fourth, alone, is refused.
  ProgramResult three = as_pat({four[0], four[1], four[2]});
  ASSERT_EQ(three.status, 0) << three.err << node->err();
  ProgramResult fourth = as_pat({four[3]});
  EXPECT_NE(fourth.status, 0);
  EXPECT_NE(fourth.err.find("git/pat holds 3 proposals in team/site.git and refs/for/main/pat/t4 would make 4, "
                            "more than the 3 one account may hold in one repository (--account-proposal-limit)"),
            std::string::npos)
      << fourth.err;
  EXPECT_NE(fourth.err.find("--account-proposal-limit"), std::string::npos) << fourth.err;
  EXPECT_FALSE(git_holds(proposal(4)));
  EXPECT_FALSE(log_holds(proposal(4)));

  // The owner fills the repository (main, three proposals, two branches);
  // one more new ref is refused, and main still moves.
  ProgramResult two = as_root({"HEAD:refs/heads/b1", "HEAD:refs/heads/b2"});
  ASSERT_EQ(two.status, 0) << two.err << node->err();
  ProgramResult seventh = as_root({"HEAD:refs/heads/b3"});
  EXPECT_NE(seventh.status, 0);
  EXPECT_NE(seventh.err.find("--repo-ref-limit"), std::string::npos) << seventh.err;
  EXPECT_FALSE(git_holds("refs/heads/b3"));
  const std::string next = commit("next");
  ProgramResult ordinary = as_root({"HEAD:refs/heads/main"});
  ASSERT_EQ(ordinary.status, 0) << ordinary.err << node->err();
  EXPECT_EQ(git_out(root + "/team/site.git", {"rev-parse", "refs/heads/main"}), next);
  expect_serving();

  // A restarted node counts the same refs from its log.
  start(limits);
  EXPECT_NE(as_pat({four[3]}).status, 0);
  EXPECT_FALSE(git_holds(proposal(4)));
  const std::string after = commit("after restart");
  ProgramResult again = as_root({"HEAD:refs/heads/main"});
  ASSERT_EQ(again.status, 0) << again.err << node->err();
  EXPECT_EQ(git_out(root + "/team/site.git", {"rev-parse", "refs/heads/main"}), after);

  // Deleting one of pat's proposals makes room for another of hers.
  ProgramResult deleted = as_pat({":" + proposal(1)});
  ASSERT_EQ(deleted.status, 0) << deleted.err << node->err();
  ProgramResult room = as_pat({four[3]});
  ASSERT_EQ(room.status, 0) << room.err << node->err();
  EXPECT_TRUE(git_holds(proposal(4)));
  EXPECT_TRUE(log_holds(proposal(4)));
  expect_serving();
}

// The line limit is cut to a few kilobytes for this node: an ordinary push
// and its attestation fit, a signed op of a large body or a push of a ref
// with a name of about 1 KB does not.
TEST_F(RefLimitsNode, AnOpLongerThanALogLineIsRefusedForItselfAndTheWriterGoesOn) {
  constexpr const char* kLine = "4000";
  start({}, {{"ORVEL_LOG_LINE_LIMIT_BYTES", kLine}});
  commit("base");
  ProgramResult first = push("", "", {"HEAD:refs/heads/main"});
  ASSERT_EQ(first.status, 0) << first.err << node->err();

  auto submit = [&](const std::string& body_text) {
    ViewOp op = testing::view_op(op::RecordProvenance{"team/site.git:refs/heads/main", "note", body_text});
    const std::string payload = encode_view_op(op);
    const Witness w = bob.sign("ops/bob", payload);
    const std::string envelope = json{{"channel", "ops/bob"},
                                      {"payload_hex", hex_lower(payload)},
                                      {"key_id", w.key_id},
                                      {"signature_hex", hex_lower(w.signature)}}
                                     .dump();
    return testing::http_request(node->port(), "POST", "/api/submit", {{"Content-Type", "application/json"}},
                                 envelope);
  };
  HttpReply big = submit(std::string(2000, 'x'));
  EXPECT_EQ(big.status, 400) << big.body;
  json refusal = json::parse(big.body, nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << big.body;
  EXPECT_EQ(refusal["code"], "unclassified");
  EXPECT_NE(refusal["error"].get<std::string>().find(std::string("longer than the ") + kLine +
                                                      " bytes a log line may hold"),
            std::string::npos)
      << big.body;
  HttpReply small = submit("ok");
  EXPECT_EQ(small.status, 200) << small.body << node->err();

  // A branch whose name is about 1 KB: its ref op does not fit a line.
  std::string long_branch = "refs/heads/long";
  for (char c : {'a', 'b', 'c', 'd'}) long_branch += "/" + std::string(240, c);
  ProgramResult too_long = push("", "", {"HEAD:" + long_branch});
  EXPECT_NE(too_long.status, 0);
  EXPECT_NE(too_long.err.find("a log line may hold"), std::string::npos) << too_long.err;
  EXPECT_FALSE(git_holds(long_branch));

  const std::string next = commit("next");
  ProgramResult ordinary = push("", "", {"HEAD:refs/heads/main"});
  ASSERT_EQ(ordinary.status, 0) << ordinary.err << node->err();
  EXPECT_EQ(git_out(root + "/team/site.git", {"rev-parse", "refs/heads/main"}), next);
  expect_serving();

  // Nothing the log holds is longer than its line: it opens again.
  start({}, {{"ORVEL_LOG_LINE_LIMIT_BYTES", kLine}});
  EXPECT_EQ(submit("again").status, 200) << node->err();
}

}  // namespace
}  // namespace orvel
