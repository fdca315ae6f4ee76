// Pushes through the real node, as git makes them:
//   - a push of thousands of refs lands every one in git and in the view,
//     and the log verifies; one refused ref among 500 tags lands none of
//     them; a node killed while it sequences a large push holds all of it or
//     none of it after its restart, in git and in the log alike;
//   - the log grows with the refs a push updates, not with their square: the
//     node attests the ref state once a push, after its last update, and the
//     attestations stay chained and readable after a restart (pushes of 1,000
//     refs are measured through the callbacks, governance/ref_snapshot_test);
//   - a push of more refs than --push-ref-limit is refused whole, with one
//     line naming the limit, and nothing reaches the log or git;
//   - a branch named HEAD is refused at the hook and by the decider, and a
//     ref of that name made outside the node never takes over the front page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "oplog/op_entry.h"
#include "node/http/http_test_support.h"
#include "support/git_client.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_decode.h"
#include "view/op_encode.h"
#include "view/signed_payloads.h"

namespace orvel {
namespace {

using Json = nlohmann::json;
using http::testing::ProgramResult;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

// A node with an op log serving team/app.git, whose key the test holds
// (seed 1) so that it can bind alice's key to her operator.
class PushLogNode : public ::testing::Test {
 protected:
  PushLogNode() : node_key(1), alice(21) {}

  void start(std::vector<std::string> extra = {}) {
    root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "ops/alice " + alice.public_hex() + "\n");
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--create", "team/app.git"};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    ASSERT_NE(node->port(), 0) << node->err();

    work = dir.file("work");
    git("", {"init", "-q", work});
    write_file(work + "/README.md", "# The main branch\n");
    git(work, {"add", "README.md"});
    git(work, {"commit", "-q", "-m", "one"});
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }
  std::string bare() const { return root + "/team/app.git"; }
  std::string log_path() const { return root + "/.orvel/ops.jsonl"; }
  uintmax_t log_size() const {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(log_path(), ec);
    return ec ? 0 : size;
  }

  std::vector<std::string> start_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The number of refs git holds under `prefix`.
  size_t git_ref_count(const std::string& prefix) const {
    ProgramResult r = git(bare(), {"for-each-ref", "--format=%(refname)", prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
  // The number of refs the view holds (the view document pages them).
  size_t view_ref_count() const {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1", {});
    EXPECT_EQ(view.status, 200);
    const Json doc = Json::parse(view.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("refs")) return 0;
    return doc["refs"].size() + doc.value("refs_omitted", size_t{0});
  }
  // Whether git and the log hold the same refs.
  bool git_and_log_agree() const {
    HttpReply agreement = testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    EXPECT_EQ(agreement.status, 200) << agreement.body;
    return Json::parse(agreement.body, nullptr, false).value("agree", false);
  }
  void verify_log() {
    node.reset();
    testing::NodeRun verified = testing::run_node_binary({"--verify-log", log_path()});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }

  // Lightweight tags prefix/0 .. prefix/(n-1) on HEAD, written as packed refs
  // (one file instead of n git runs).
  void add_tags(const std::string& prefix, size_t n) {
    const std::string head = git_out(work, {"rev-parse", "HEAD"});
    std::ofstream packed(work + "/.git/packed-refs", std::ios::app);
    for (size_t i = 0; i < n; ++i) packed << head << " refs/tags/" << prefix << "/" << i << "\n";
  }
  // A sanitizer build on a loaded machine is given well over git's usual
  // minute for a push of thousands of refs.
  ProgramResult push_tags(const std::string& prefix) {
    return push_refspecs({"refs/tags/" + prefix + "/*:refs/tags/" + prefix + "/*"});
  }
  ProgramResult push_refspecs(const std::vector<std::string>& refspecs) {
    std::vector<std::string> argv = {"git", "-C", work, "push", url()};
    argv.insert(argv.end(), refspecs.begin(), refspecs.end());
    return http::testing::run_program(argv, std::chrono::seconds(280));
  }

  // Every op of the log, decoded, in order.
  std::vector<ViewOp> logged_ops() const {
    std::vector<ViewOp> ops;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      Result<OpEntry, std::string> entry = decode_op_entry(line);
      EXPECT_TRUE(entry) << line.substr(0, 200);
      if (!entry) break;
      Result<ViewOp, ViewError> op = decode_view_op(entry->payload);
      EXPECT_TRUE(op);
      if (!op) break;
      ops.push_back(std::move(*op));
    }
    return ops;
  }

  HttpReply submit(const Signer& signer, const std::string& channel, OpKind kind) {
    ViewOp op;
    op.kind = std::move(kind);
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(channel, payload);
    const Json body = {{"channel", channel},
                       {"payload_hex", hex_lower(payload)},
                       {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  }

  ScratchDir dir;
  Signer node_key, alice;
  std::string root, work;
  std::unique_ptr<ServingNode> node;
};

TEST_F(PushLogNode, APushOfNRefsWritesALogOfSizeLinearInN) {
  start();
  const size_t at_start = logged_ops().size();
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  struct Push {
    std::string prefix;
    size_t refs;
    uintmax_t bytes = 0;
  };
  Push pushes[] = {{"one", 1}, {"twenty", 20}, {"two-hundred", 200}};
  for (Push& p : pushes) {
    add_tags(p.prefix, p.refs);
    const uintmax_t before = log_size();
    ProgramResult pushed = push_tags(p.prefix);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    p.bytes = log_size() - before;
  }
  const double per_ref_20 = static_cast<double>(pushes[1].bytes) / 20;
  const double per_ref_200 = static_cast<double>(pushes[2].bytes) / 200;
  EXPECT_LT(per_ref_200, 2 * per_ref_20) << pushes[1].bytes << " bytes for 20 tags, " << pushes[2].bytes
                                           << " bytes for 200";
  EXPECT_LT(per_ref_20, 2 * per_ref_200);
  EXPECT_LT(pushes[0].bytes, uintmax_t{16384});

  // One attestation a push, each chained to the one before and naming the
  // position it attests; the last holds every ref.
  const std::vector<ViewOp> ops = logged_ops();
  ASSERT_EQ(ops.size(), at_start + (1 + 1) + (1 + 1) + (20 + 1) + (200 + 1));
  std::optional<RefSnapshot> previous;
  size_t snapshots = 0;
  for (size_t seq = 0; seq < ops.size(); ++seq) {
    const auto* attested = std::get_if<op::RecordRefSnapshot>(&ops[seq].kind);
    if (!attested) continue;
    ++snapshots;
    EXPECT_EQ(attested->snapshot.at_seq, seq);
    if (previous) {
      EXPECT_EQ(attested->snapshot.prev_snapshot, blake3_content_hash(encode_ref_snapshot(*previous)));
    } else {
      EXPECT_FALSE(attested->snapshot.prev_snapshot.has_value());
    }
    previous = attested->snapshot;
  }
  EXPECT_EQ(snapshots, 4u);
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->refs.size(), 1 + 1 + 20 + 200u);
  EXPECT_EQ(testing::read_file(root + "/.orvel/refs.snapshot"), encode_ref_snapshot(*previous));

  // The log verifies offline, and a restarted node replays it to the same attestation.
  node.reset();
  testing::NodeRun verified = testing::run_node_binary({"--verify-log", log_path()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.err.find("verified " + std::to_string(ops.size()) + " op-log records"), std::string::npos)
      << verified.err;
  node = std::make_unique<ServingNode>(
      std::vector<std::string>{root, "0", "--keys-file", dir.file("keys")}, dir.path());
  ASSERT_NE(node->port(), 0) << node->err();
  HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {});
  ASSERT_EQ(view.status, 200);
  const Json doc = Json::parse(view.body);
  EXPECT_EQ(doc["snapshot"]["at_seq"], ops.size() - 1) << doc["snapshot"].dump();
}

TEST_F(PushLogNode, APushAboveTheRefLimitIsRefusedWholeBeforeAnythingIsRecorded) {
  start({"--push-ref-limit", "5"});
  const uintmax_t at_start = log_size();
  const size_t ops_at_start = logged_ops().size();
  add_tags("six", 6);
  ProgramResult refused = push_tags("six");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("orvel: refs/tags/six/0 rejected: this push updates 6 refs, more than the 5 this node "
                             "takes in one push (--push-ref-limit); nothing was recorded"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(log_size(), at_start);
  EXPECT_EQ(git_out(bare(), {"for-each-ref", "refs/tags/"}), "");

  // At the limit the push lands whole.
  add_tags("five", 5);
  ProgramResult pushed = push_tags("five");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(logged_ops().size(), ops_at_start + 6);
}

TEST_F(PushLogNode, ALargePushLandsEveryRefInGitAndInTheView) {
  start();
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  constexpr size_t kTags = 3000;
  add_tags("large", kTags);
  const size_t ops_before = logged_ops().size();
  ProgramResult pushed = push_tags("large");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(git_ref_count("refs/tags/large/"), kTags);
  EXPECT_EQ(view_ref_count(), kTags + 1);
  EXPECT_TRUE(git_and_log_agree());
  // Its ref ops and one attestation.
  EXPECT_EQ(logged_ops().size(), ops_before + kTags + 1);
  verify_log();
}

// One ref refused, whether by the node's checks before anything is
// sequenced (a branch named HEAD) or by the sequencer among the others (a
// protected branch moved without review), and none of the push's 500 tags
// land, in git or in the view; git shows why, naming that ref.
TEST_F(PushLogNode, APushOfFiveHundredTagsAndOneRefusedRefLandsNone) {
  write_file(dir.file("protected"), "team/app.git:refs/heads/main\n");
  write_file(dir.file("reviewers"), "");
  start({"--protected-refs", dir.file("protected"), "--require-review", "--reviewers-file", dir.file("reviewers")});
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  write_file(work + "/README.md", "# Moved without review\n");
  git(work, {"commit", "-q", "-am", "two"});
  struct Case {
    std::string prefix;
    std::string refspec;
    std::string line;
  };
  const Case cases[] = {
      {"before", "HEAD:refs/heads/HEAD", "orvel: refs/heads/HEAD rejected: no branch is named `HEAD`"},
      {"among", "main", "orvel: refs/heads/main rejected: team/app.git:refs/heads/main is protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refspec);
    add_tags(c.prefix, 500);
    const size_t view_before = view_ref_count();
    ProgramResult refused =
        push_refspecs({"refs/tags/" + c.prefix + "/*:refs/tags/" + c.prefix + "/*", c.refspec});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find(c.line), std::string::npos) << refused.err.substr(0, 2000);
    EXPECT_EQ(git_ref_count("refs/tags/"), 0u);
    EXPECT_EQ(view_ref_count(), view_before);
    EXPECT_TRUE(git_and_log_agree());
  }
  verify_log();
}

// The node is killed while it sequences a push of thousands of tags on a
// commit the repository already has (so that reconciliation alone would
// carry whatever part had reached the log into git). After the restart git
// and the log hold all of the push or none of it, and agree.
TEST_F(PushLogNode, AKillWhileAPushIsSequencedLeavesAllOrNothing) {
  start();
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  constexpr size_t kTags = 4000;
  add_tags("cut", kTags);
  const uintmax_t log_before = log_size();
  http::testing::RunningProgram push({"git", "-C", work, "push", "-q", url(), "refs/tags/cut/*:refs/tags/cut/*"});
  // The first ops of the push reaching the log: kill the node then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (log_size() == log_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const uintmax_t log_at_kill = log_size();
  ASSERT_EQ(::kill(node->pid(), SIGKILL), 0);
  ASSERT_TRUE(node->wait_exit(std::chrono::seconds(30)));
  ProgramResult pushed = push.wait(std::chrono::seconds(120));
  node = std::make_unique<ServingNode>(start_args(), dir.path());
  ASSERT_NE(node->port(), 0) << node->err();

  const size_t in_git = git_ref_count("refs/tags/cut/");
  std::cerr << "killed with " << (log_at_kill - log_before) << " bytes of the push in the log; git push status "
            << pushed.status << "; " << in_git << " tags in git after the restart\n";
  EXPECT_TRUE(in_git == 0 || in_git == kTags) << in_git << "\n" << node->err();
  EXPECT_EQ(view_ref_count(), in_git + 1);
  EXPECT_TRUE(git_and_log_agree()) << node->err();
  if (in_git == 0) {
    EXPECT_NE(node->err().find("was cut off before git took it"), std::string::npos) << node->err();
  }
  verify_log();
}

// Pushes at once: two of 1,000 tags each into two repositories, and two
// racing to create the same branch of one of them with different commits.
// Every tag lands, the branch holds exactly one of the two commits in git
// and in the log alike, and the log verifies.
TEST_F(PushLogNode, ConcurrentPushesLandInOneOrderThatGitAndTheLogShare) {
  start({"--create", "team/other.git"});
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  const std::string other = "http://127.0.0.1:" + std::to_string(node->port()) + "/team/other.git";
  ASSERT_EQ(git(work, {"push", "-q", other, "main"}).status, 0);
  add_tags("both", 1000);
  const std::string first = git_out(work, {"rev-parse", "HEAD"});
  git(work, {"commit", "-q", "--allow-empty", "-m", "second"});
  const std::string second = git_out(work, {"rev-parse", "HEAD"});
  const std::string tags = "refs/tags/both/*:refs/tags/both/*";
  http::testing::RunningProgram into_app({"git", "-C", work, "push", "-q", url(), tags});
  http::testing::RunningProgram into_other({"git", "-C", work, "push", "-q", other, tags});
  http::testing::RunningProgram race_one({"git", "-C", work, "push", "-q", url(), first + ":refs/heads/race"});
  http::testing::RunningProgram race_two({"git", "-C", work, "push", "-q", url(), second + ":refs/heads/race"});
  EXPECT_EQ(into_app.wait(std::chrono::seconds(280)).status, 0);
  EXPECT_EQ(into_other.wait(std::chrono::seconds(280)).status, 0);
  const int one = race_one.wait(std::chrono::seconds(280)).status;
  const int two = race_two.wait(std::chrono::seconds(280)).status;
  EXPECT_TRUE(one == 0 || two == 0) << one << " " << two;
  EXPECT_EQ(git_ref_count("refs/tags/both/"), 1000u);
  EXPECT_EQ(git(root + "/team/other.git", {"for-each-ref", "refs/tags/both/"}).out.size(),
            git(bare(), {"for-each-ref", "refs/tags/both/"}).out.size());
  const std::string race = git_out(bare(), {"rev-parse", "refs/heads/race"});
  EXPECT_TRUE(race == first || race == second) << race;
  EXPECT_EQ(view_ref_count(), 2 * (1000 + 1) + 1);
  EXPECT_TRUE(git_and_log_agree());
  verify_log();
}

TEST_F(PushLogNode, ABranchNamedHeadIsRefusedAndNeverTakesOverTheFrontPage) {
  start();
  // The README's common case: HEAD names master, the work is on main.
  git_out(bare(), {"symbolic-ref", "HEAD", "refs/heads/master"});
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  const std::string main_id = git_out(work, {"rev-parse", "HEAD"});
  git(work, {"switch", "-q", "-c", "stray"});
  write_file(work + "/README.md", "# A stray branch\n");
  git(work, {"commit", "-q", "-am", "stray"});
  const std::string stray_id = git_out(work, {"rev-parse", "HEAD"});
  const size_t logged = logged_ops().size();

  struct Case {
    std::string refspec;
    std::string line;  // what git shows the pusher
  };
  const Case cases[] = {
      {"HEAD:refs/heads/HEAD", "orvel: refs/heads/HEAD rejected: no branch is named `HEAD`: git reads that name as "
                               "the repository's own HEAD"},
      {"HEAD:refs/for/HEAD/x", "orvel: refs/for/HEAD/x rejected: no proposal targets a branch named `HEAD`"},
      // git's own `git branch @` refuses the name, which git reads as HEAD; a push must not make it either.
      {"HEAD:refs/heads/@", "orvel: refs/heads/@ rejected: no branch is named `@`: git reads `@` as HEAD"},
      {"HEAD:refs/for/@/x", "orvel: refs/for/@/x rejected: no proposal targets a branch named `@`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refspec);
    ProgramResult refused = git(work, {"push", url(), c.refspec});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find(c.line), std::string::npos) << refused.err;
  }
  EXPECT_EQ(logged_ops().size(), logged);
  EXPECT_EQ(git_out(bare(), {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  ASSERT_EQ(git(work, {"push", "-q", url(), "stray"}).status, 0);

  // Signed through the API, the decider refuses it too.
  const std::string key = "team/app.git:refs/heads/HEAD";
  ASSERT_EQ(submit(node_key, "node", op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")}).status, 200);
  HttpReply api = submit(alice, "ops/alice", op::SetRef{key, *parse_git_oid(stray_id), std::nullopt});
  EXPECT_EQ(api.status, 400) << api.body;
  const Json refusal = Json::parse(api.body);
  EXPECT_EQ(refusal["code"], "malformed_op");
  EXPECT_EQ(refusal["error"].get<std::string>().rfind("the op names a ref the node keeps free: no branch is named "
                                                      "`HEAD`",
                                                      0),
            0u)
      << api.body;
  HttpReply other = submit(alice, "ops/alice",
                           op::SetRef{"team/app.git:refs/heads/other", *parse_git_oid(main_id), std::nullopt});
  EXPECT_EQ(other.status, 200) << other.body;

  // A branch named HEAD made outside the node (git's plumbing allows it)
  // does not stand in for the unborn master: the front page shows main.
  git_out(bare(), {"update-ref", "refs/heads/HEAD", stray_id});
  HttpReply front = testing::http_request(node->port(), "GET", "/r/team/app", {});
  ASSERT_EQ(front.status, 200) << front.body;
  EXPECT_NE(front.body.find("The main branch"), std::string::npos);
  EXPECT_EQ(front.body.find("A stray branch"), std::string::npos);
  EXPECT_NE(front.body.find(main_id.substr(0, 12)), std::string::npos);
  // Its links name the branch shown, and they answer.
  EXPECT_NE(front.body.find("/r/team/app/commits/main\""), std::string::npos);
  EXPECT_EQ(testing::http_request(node->port(), "GET", "/r/team/app/commits/main", {}).status, 200);
  EXPECT_EQ(testing::http_request(node->port(), "GET", "/r/team/app/blob/main/README.md", {}).status, 200);
}

// A ref name the node refuses while it reads the push (a quote, bytes that
// are not UTF-8) is shown to the pusher under its own name, byte for byte,
// not under the push's first ref; nothing of the push lands.
TEST_F(PushLogNode, ARefNameRefusedWhileThePushIsReadIsShownUnderItsOwnName) {
  start();
  ASSERT_EQ(git(work, {"push", "-q", url(), "main"}).status, 0);
  const size_t logged = logged_ops().size();
  const std::string names[] = {"refs/heads/z\"b", "refs/heads/z\xffy"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(git(work, {"update-ref", name, "HEAD"}).status, 0);
    ProgramResult refused = git(work, {"push", url(), "HEAD:refs/heads/first", name + ":" + name});
    EXPECT_NE(refused.status, 0);
    std::string line = "orvel: ";
    line += name;
    line += " rejected: the repository or ref name holds a quote, a backslash or a control character";
    EXPECT_NE(refused.err.find(line), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("orvel: refs/heads/first rejected"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(logged_ops().size(), logged);
  EXPECT_EQ(git_out(bare(), {"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
}

}  // namespace
}  // namespace orvel
