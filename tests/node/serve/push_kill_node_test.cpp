// A push lands whole or not at all, whatever moment the node is killed: the
// real node is killed (SIGKILL) at each step of a push that mixes
// fast-forwards, forced rewinds, deletions, tags at new and at existing
// commits and proposals, and started again:
//   - before the journal, during and after the sequencing of its ref ops,
//     once it is marked accepted, once its reviews are open before the hook
//     hears yes (the node stops itself at the named step,
//     ORVEL_CRASH_POINT): git never took the push, and the log moves back to
//     the state before it;
//   - while git applies it (git's reference-transaction hook kills the node
//     and receive-pack before the first ref, or after some refs), or once
//     git has applied it and its reviews are open: git is moved forward to
//     the state after it, past the locks the killed git left;
// and in every case git's refs and the log's are one and the same, no
// UNRECONCILED line is printed, the log verifies, no review stays open on a
// proposal git does not hold, and the same push, made again, lands with an
// open review of each proposal's commit.
//
// An op landed through the API on a ref that a push holds while git applies
// it reaches git as soon as that push ends, without a restart.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/hook_curl_hold.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using Json = nlohmann::json;
using RefMap = std::map<std::string, std::string>;
using http::testing::ProgramResult;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

constexpr int kBranches = 4;       // of each kind: fast-forwarded, rewound, deleted
constexpr int kNewTags = 6;        // tags at commits the repository does not have yet
constexpr int kExistingTags = 260;  // tags at a commit it has: the push's ops take two rounds
constexpr int kProposals = 2;

// Every ref under refs/heads, refs/tags and refs/for of a repository.
RefMap refs_of(const std::string& dir) {
  RefMap refs;
  const std::string text =
      git_out(dir, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags", "refs/for"});
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = text.substr(at, lf - at);
    const size_t space = line.find(' ');
    if (space != std::string::npos) refs[line.substr(0, space)] = line.substr(space + 1);
    at = lf + 1;
  }
  return refs;
}

class PushKillNode : public ::testing::Test {
 protected:
  PushKillNode() : node_key(1), alice(21) {}

  void SetUp() override {
    root = dir.file("repos");
    testing::plant_node_key(root);
    write_file(dir.file("keys"), "ops/alice " + alice.public_hex() + "\n");
    start({"--create", "team/app.git"});
    make_work_tree();
    ProgramResult first = push();
    ASSERT_EQ(first.status, 0) << first.err;
    before = refs_of(bare());
    move_work_refs();
    after = refs_of(work);
    ASSERT_NE(before, after);
  }

  // The node, stopping itself at `crash_at` when that names a step.
  void start(std::vector<std::string> extra = {}, const std::string& crash_at = "") {
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!crash_at.empty()) ::setenv("ORVEL_CRASH_POINT", crash_at.c_str(), 1);
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    if (!path_first.empty()) ::setenv("PATH", (path_first + ":" + path).c_str(), 1);
    node = std::make_unique<ServingNode>(args, dir.path());
    ::unsetenv("ORVEL_CRASH_POINT");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_NE(node->port(), 0) << node->err();
  }
  void restart(const std::string& crash_at = "") {
    node.reset();
    start({}, crash_at);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/app.git"; }
  std::string bare() const { return root + "/team/app.git"; }

  // main's line A0..A9 (A6..A9 kept aside under refs/keep), the branches and
  // tags of the state before the push, and the new commits N0.. its tags and
  // proposals will point at, all made by one fast-import.
  void make_work_tree() {
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    std::string stream;
    auto commit = [&](const std::string& ref, int mark, int from, const std::string& text) {
      stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\ncommitter T <t@example.invalid> " +
                std::to_string(1700000000 + mark) + " +0000\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
      if (from) stream += "from :" + std::to_string(from) + "\n";
      stream += "M 644 inline f.txt\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
    };
    auto reset = [&](const std::string& ref, int mark) { stream += "reset " + ref + "\nfrom :" + std::to_string(mark) + "\n\n"; };
    for (int i = 0; i < 10; ++i) commit("refs/keep/main", i + 1, i, "A" + std::to_string(i) + "\n");
    for (int i = 0; i < kNewTags; ++i) commit("refs/keep/new" + std::to_string(i), 100 + i, 1, "N" + std::to_string(i) + "\n");
    reset("refs/heads/main", 6);  // A5
    for (int i = 0; i < kBranches; ++i) {
      reset("refs/heads/ff/" + std::to_string(i), 4);   // A3, to A6
      reset("refs/heads/rw/" + std::to_string(i), 9);   // A8, back to A1
      reset("refs/heads/del/" + std::to_string(i), 6);  // A5, deleted
    }
    reset("refs/tags/old", 3);
    http::testing::RunningProgram importer({"git", "-C", work, "fast-import", "--quiet"});
    importer.write_stdin(stream);
    ProgramResult imported = importer.wait();
    ASSERT_EQ(imported.status, 0) << imported.err;
    for (int i = 0; i < 10; ++i) a.push_back(git_out(work, {"rev-parse", "refs/keep/main~" + std::to_string(9 - i)}));
  }

  // The state after the push, in the work tree.
  void move_work_refs() {
    std::string lines = "update refs/heads/main " + a[9] + "\n";
    for (int i = 0; i < kBranches; ++i) {
      const std::string n = std::to_string(i);
      lines += "update refs/heads/ff/" + n + " " + a[6] + "\n";
      lines += "update refs/heads/rw/" + n + " " + a[1] + "\n";
      lines += "delete refs/heads/del/" + n + "\n";
    }
    for (int i = 0; i < kNewTags; ++i) lines += "update refs/tags/new/" + std::to_string(i) + " refs/keep/new" + std::to_string(i) + "\n";
    for (int i = 0; i < kExistingTags; ++i) lines += "update refs/tags/at/" + std::to_string(i) + " " + a[4] + "\n";
    for (int i = 0; i < kProposals; ++i) {
      lines += "update refs/for/main/t" + std::to_string(i) + " refs/keep/new" + std::to_string(i) + "\n";
    }
    http::testing::RunningProgram update({"git", "-C", work, "update-ref", "--stdin"});
    update.write_stdin(lines);
    ProgramResult updated = update.wait();
    ASSERT_EQ(updated.status, 0) << updated.err;
  }

  ProgramResult push() {
    return http::testing::run_program({"git", "-C", work, "push", "--force", "--prune", url(), "refs/heads/*:refs/heads/*",
                                       "refs/tags/*:refs/tags/*", "refs/for/*:refs/for/*"},
                                      std::chrono::seconds(120));
  }

  // git's reference-transaction hook, armed: at the `n`th transaction to
  // reach `state`, it kills the node and the receive-pack that runs it.
  void arm_git_kill(const std::string& state, int n) {
    const std::string hook = bare() + "/hooks/reference-transaction";
    const std::string armed = dir.file("armed");
    write_file(armed, "");
    // Once it has fired it removes itself: git runs it for every ref, and
    // a shell a ref is slow on a loaded machine.
    write_file(hook, "#!/bin/sh\ncat >/dev/null\n[ -f " + armed + " ] || { rm -f \"$0\"; exit 0; }\n[ \"$1\" = " +
                         state + " ] || exit 0\necho x >>" + dir.file("count") + "\nif [ $(wc -l <" +
                         dir.file("count") + ") -ge " + std::to_string(n) + " ]; then rm -f " + armed +
                         " \"$0\"; kill -9 " + std::to_string(node->pid()) + " $PPID; sleep 5; fi\nexit 0\n");
    ::chmod(hook.c_str(), 0755);
  }

  // git's reference-transaction hook, armed: the first transaction to reach
  // "prepared" (refs locked, none written) makes the file "paused" and waits
  // until the test makes "go" (at most 30 s).
  void arm_git_pause() {
    const std::string hook = bare() + "/hooks/reference-transaction";
    write_file(dir.file("armed"), "");
    write_file(hook, "#!/bin/sh\ncat >/dev/null\n[ -f " + dir.file("armed") +
                         " ] || { rm -f \"$0\"; exit 0; }\n[ \"$1\" = prepared ] || exit 0\nrm -f " + dir.file("armed") +
                         " \"$0\"\n: >" + dir.file("paused") + "\ni=0\nwhile [ ! -f " + dir.file("go") +
                         " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
    ::chmod(hook.c_str(), 0755);
  }

  void expect_one_side(const RefMap& expected) {
    const RefMap in_git = refs_of(bare());
    std::string differences;
    for (const auto& [ref, id] : expected) {
      auto held = in_git.find(ref);
      if (held == in_git.end() || held->second != id) differences += " " + ref;
    }
    for (const auto& [ref, id] : in_git) {
      if (!expected.count(ref)) differences += " +" + ref;
    }
    EXPECT_TRUE(in_git == expected) << (in_git == before ? "git holds the state before the push"
                                        : in_git == after ? "git holds the state after the push"
                                                          : "git holds part of the push")
                                    << "; differing:" << differences;
    HttpReply agreement = testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    ASSERT_EQ(agreement.status, 200) << agreement.body;
    EXPECT_TRUE(Json::parse(agreement.body, nullptr, false).value("agree", false)) << agreement.body.substr(0, 2000);
    EXPECT_EQ(node->err().find("UNRECONCILED"), std::string::npos) << node->err();
    // No open review on a proposal git does not hold at the review's commit.
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    ASSERT_EQ(view.status, 200);
    const Json doc = Json::parse(view.body, nullptr, false);
    for (int i = 0; i < kProposals; ++i) {
      const std::string first = "for-main-t" + std::to_string(i);
      for (const auto& [id, review] : doc["reviews"].items()) {
        if (id != first && !id.starts_with(first + "~")) continue;
        if (review.value("archived", false)) continue;
        const std::string target = review.value("target", "");
        auto held = in_git.find("refs/for/main/t" + std::to_string(i));
        ASSERT_NE(held, in_git.end()) << id << " is open on a proposal git does not hold";
        EXPECT_NE(target.find(held->second), std::string::npos) << id << " is open on " << target;
      }
    }
  }

  // The same push, made again, lands, and each proposal has an open review
  // of the commit it pushed (its first review, or, when an earlier push of it
  // was settled back and its review closed as lapsed, the next of its chain:
  // "for-main-t0~2"); the log verifies.
  void expect_push_lands_again() {
    ProgramResult again = push();
    EXPECT_EQ(again.status, 0) << again.err;
    expect_one_side(after);
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    const Json doc = Json::parse(view.body, nullptr, false);
    for (int i = 0; i < kProposals; ++i) {
      const std::string first = "for-main-t" + std::to_string(i);
      const std::string pushed = after.at("refs/for/main/t" + std::to_string(i));
      int open = 0;
      for (const auto& [id, review] : doc["reviews"].items()) {
        if (id != first && !id.starts_with(first + "~")) continue;
        if (!review.value("archived", false) && review.value("target", "").find(pushed) != std::string::npos) ++open;
      }
      EXPECT_EQ(open, 1) << first << ": " << doc["reviews"].dump();
    }
    node.reset();
    testing::NodeRun verified = testing::run_node_binary({"--verify-log", root + "/.orvel/ops.jsonl"});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }

  // Started again, the node finds git and the log on the side of `expected`:
  // no UNRECONCILED line, ready, agreeing.
  void expect_whole_across_a_restart(const RefMap& expected) {
    restart();
    expect_one_side(expected);
    HttpReply ready = testing::http_request(node->port(), "GET", "/readyz", {});
    EXPECT_EQ(ready.status, 200) << ready.body << node->err();
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  bool journal_empty() const {
    std::error_code ec;
    return !std::filesystem::exists(root + "/.orvel/pushes", ec) || std::filesystem::is_empty(root + "/.orvel/pushes", ec);
  }
  bool agree() {
    HttpReply agreement = testing::http_request(node->port(), "GET", "/api/ref-agreement", {});
    return agreement.status == 200 && Json::parse(agreement.body, nullptr, false).value("agree", false);
  }

  // The hook's curl, wrapped: armed, it holds the node still (SIGSTOP)
  // before the hook's request is sent, and notes the receive-pack that runs
  // the hook (the hook's parent) in the file "receive-pack".
  void wrap_hook_curl() {
    const std::string curl = testing::curl_on_path();
    ASSERT_FALSE(curl.empty());
    path_first = dir.file("bin");
    std::filesystem::create_directories(path_first);
    write_file(path_first + "/curl", testing::hook_curl_hold_script(curl, dir.file("curl-armed"), dir.file("node-pid"),
                                                                    dir.file("receive-pack")));
    ::chmod((path_first + "/curl").c_str(), 0755);
  }
  // Arms the wrapper for the next push: the node `node` is the one it stops.
  void arm_hook_curl() {
    std::filesystem::remove(dir.file("receive-pack"));
    write_file(dir.file("node-pid"), std::to_string(node->pid()) + "\n");
    write_file(dir.file("curl-armed"), "");
  }
  // The receive-pack the armed wrapper noted, once it has.
  pid_t noted_receive_pack() {
    if (!wait_for([&] { return std::filesystem::exists(dir.file("receive-pack")); })) return -1;
    return static_cast<pid_t>(std::stol(testing::read_file(dir.file("receive-pack"))));
  }
  // Whether process `pid` has ended (gone, or a zombie).
  static bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state)) return true;
    return state == "Z" || state == "X";
  }

  ScratchDir dir;
  Signer node_key, alice;
  std::string path_first;       // a directory put first on the node's PATH
  std::string root, work;
  std::vector<std::string> a;  // A0..A9
  RefMap before, after;
  std::unique_ptr<ServingNode> node;
};

// A journal that is not whole stops the start with a line naming the file
// and what to do; nothing is settled, and the file stays. Moved aside, the
// node starts.
TEST_F(PushKillNode, ADamagedJournalStopsTheStart) {
  const std::string journal = root + "/.orvel/pushes/" + std::string(32, 'a') + ".accepted";
  std::filesystem::create_directories(root + "/.orvel/pushes");
  write_file(journal, "orvel push journal 2\n" + a[5] + "\t" + a[9] + "\tteam/app.git\trefs/heads/main\n");
  node.reset();
  std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys")};
  ServingNode stopped(args, dir.path());
  EXPECT_EQ(stopped.port(), 0);
  const std::optional<int> status = stopped.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(stopped.err().find("the push journal " + journal + " is damaged: it ends before its `end` line"),
            std::string::npos)
      << stopped.err();
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(refs_of(bare()), before);
  std::filesystem::rename(journal, dir.file("aside"));
  start();
  expect_one_side(before);
}

// One moment of a push at which the node is killed, and the side git and the
// log must be on after the restart.
struct Kill {
  const char* name;
  const char* node_step;  // the node stops itself here (ORVEL_CRASH_POINT), or
  const char* git_state;  // git's reference-transaction hook kills the node
  int nth;                // and receive-pack at its nth transaction in that state
  bool lands;             // the state after the push, not before it
  const char* line;       // the start's line about the push, if any
};

// ctest lists each case by its moment, not by the bytes of the struct.
void PrintTo(const Kill& kill, std::ostream* out) { *out << kill.name; }

// Before git has the hook's answer, git takes none of the push, and the log,
// which held none, part or all of it, moves back to the state before it.
// Once git has the push's objects (killed with receive-pack before its first
// ref, after some, or after git ended while the push's reviews opened), git
// is moved forward to the state after it, past the lock files it left, and
// the reviews it had not opened yet are.
const Kill kKills[] = {
    {"BeforeTheJournal", "push-journal", nullptr, 0, false, nullptr},
    {"WhileItsOpsAreSequenced", "push-round", nullptr, 0, false, "was cut off before git took it"},
    {"OnceItsOpsAreSequenced", "push-sequenced", nullptr, 0, false, "was cut off before git took it"},
    {"AfterTheHooksAnswerBeforeGitHasIt", "push-accepted", nullptr, 0, false, "was cut off before git had its objects"},
    {"OnceItsReviewsOpenBeforeTheHookHearsYes", "push-reviews-opened", nullptr, 0, false,
     "was cut off before git had its objects"},
    {"BeforeGitAppliesItsFirstRef", nullptr, "prepared", 1, true, "was cut off while git applied it"},
    {"WhileGitAppliesItsRefs", nullptr, "committed", 12, true, "was cut off while git applied it"},
    {"WhileItsReviewsOpen", "push-reviews", nullptr, 0, true, "was cut off while git applied it"},
};

class PushKilledAt : public PushKillNode, public ::testing::WithParamInterface<Kill> {};

TEST_P(PushKilledAt, LeavesGitAndTheLogOnOneSideOfIt) {
  const Kill& kill = GetParam();
  if (kill.node_step) {
    restart(kill.node_step);
  } else {
    arm_git_kill(kill.git_state, kill.nth);
  }
  ProgramResult cut = push();
  EXPECT_NE(cut.status, 0) << "the push went through a node killed " << kill.name;
  ASSERT_TRUE(node->wait_exit(std::chrono::seconds(30)));
  restart();
  expect_one_side(kill.lands ? after : before);
  if (kill.line) {
    EXPECT_NE(node->err().find(kill.line), std::string::npos) << node->err();
  } else {
    EXPECT_EQ(node->err().find("was cut off"), std::string::npos) << node->err();
  }
  if (kill.lands) {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    const Json doc = Json::parse(view.body, nullptr, false);
    for (int i = 0; i < kProposals; ++i) {
      EXPECT_TRUE(doc["reviews"].contains("for-main-t" + std::to_string(i))) << "a review was never opened";
    }
  }
  expect_push_lands_again();
}

INSTANTIATE_TEST_SUITE_P(EachStep, PushKilledAt, ::testing::ValuesIn(kKills),
                         [](const ::testing::TestParamInfo<Kill>& info) { return std::string(info.param.name); });

// A SetRef landed through the API while git applies a push that moved the
// same ref: the view already shows the pushed value, git does not yet, so
// git cannot follow at once; it holds the SetRef's value within seconds of
// the push's end, without a restart.
TEST_F(PushKillNode, ALandingRacingThePushReachesGitWhenThePushEnds) {
  HttpReply bound = [&] {
    ViewOp op;
    op.kind = op::BindKey{"ops", alice.key_hash(), std::string("ops/alice")};
    const std::string payload = encode_view_op(op);
    const Witness w = node_key.sign("node", payload);
    const Json body = {{"channel", "node"}, {"payload_hex", hex_lower(payload)}, {"key_id", w.key_id},
                       {"signature_hex", hex_lower(w.signature)}};
    return testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  }();
  ASSERT_EQ(bound.status, 200) << bound.body;
  // git pauses before it applies the push's first ref, until the test lets it go.
  arm_git_pause();
  http::testing::RunningProgram pushing({"git", "-C", work, "push", "--force", "--prune", url(), "refs/heads/*:refs/heads/*",
                                         "refs/tags/*:refs/tags/*", "refs/for/*:refs/for/*"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(dir.file("paused")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(dir.file("paused")));

  // main: the push takes it to A9; the view shows that; alice moves it on to A7.
  ViewOp op;
  op.kind = op::SetRef{"team/app.git:refs/heads/main", *parse_git_oid(a[7]), *parse_git_oid(a[9])};
  const std::string payload = encode_view_op(op);
  const Witness w = alice.sign("ops/alice", payload);
  const Json body = {{"channel", "ops/alice"}, {"payload_hex", hex_lower(payload)}, {"key_id", w.key_id},
                     {"signature_hex", hex_lower(w.signature)}};
  HttpReply landed = testing::http_request(node->port(), "POST", "/api/submit", {}, body.dump());
  ASSERT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(git_out(bare(), {"rev-parse", "refs/heads/main"}), a[5]) << "git moved before the push applied";

  write_file(dir.file("go"), "");
  ProgramResult pushed = pushing.wait(std::chrono::seconds(120));
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  std::string in_git;
  for (int i = 0; i < 100 && in_git != a[7]; ++i) {
    in_git = git_out(bare(), {"rev-parse", "refs/heads/main"});
    if (in_git != a[7]) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(in_git, a[7]) << node->err();
  EXPECT_EQ(node->err().find("git did not follow"), std::string::npos) << node->err();
  RefMap expected = after;
  expected["refs/heads/main"] = a[7];
  expect_one_side(expected);
}

// git's receive-pack killed while its hook's request is with the node (the
// node held still, SIGSTOP, from before the request until it is let go):
// whether the node hears the request before or after the gateway sees git
// end, git took none of the push and the log holds none of it; no review
// stays open on a proposal git never got. Let go at once, or only once that
// git is gone.
TEST_F(PushKillNode, AReceivePackKilledWhileItsHookWaitsLeavesTheLogWithoutThePush) {
  wrap_hook_curl();
  restart();
  struct Case {
    const char* what;
    bool held_until_git_is_gone;
  } cases[] = {
      {"the node let go at once", false},
      {"the node held still until git is gone", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arm_hook_curl();
    http::testing::RunningProgram pushing({"git", "-C", work, "push", "--force", "--prune", url(), "refs/heads/*:refs/heads/*",
                                           "refs/tags/*:refs/tags/*", "refs/for/*:refs/for/*"});
    const pid_t receive_pack = noted_receive_pack();
    ASSERT_GT(receive_pack, 0) << node->err();
    ASSERT_EQ(::kill(receive_pack, SIGKILL), 0);
    if (c.held_until_git_is_gone) {
      EXPECT_TRUE(wait_for([&] { return ended(receive_pack); }));
    }
    ::kill(node->pid(), SIGCONT);
    ProgramResult cut = pushing.wait(std::chrono::seconds(120));
    EXPECT_NE(cut.status, 0) << "the push went through a receive-pack that was killed";
    EXPECT_TRUE(wait_for([&] { return journal_empty() && agree(); })) << node->err();
    expect_one_side(before);
  }
  path_first.clear();
  expect_whole_across_a_restart(before);
  expect_push_lands_again();
}

// Two pushes of one commit to one new branch: the second is sent while the
// first, accepted, waits in git's ref transaction. The second is refused,
// and settling it leaves the first push's update in the log, where git
// then puts it too.
TEST_F(PushKillNode, ASecondPushOfTheSameCommitLeavesTheFirstPushInTheLog) {
  ASSERT_EQ(git(work, {"update-ref", "refs/heads/zz-target", a[7]}).status, 0);
  RefMap expected = after;
  expected["refs/heads/zz-target"] = a[7];
  after = expected;
  // git pauses before it applies the first push's first ref, until the test lets it go.
  arm_git_pause();
  http::testing::RunningProgram first({"git", "-C", work, "push", "--force", "--prune", url(), "refs/heads/*:refs/heads/*",
                                       "refs/tags/*:refs/tags/*", "refs/for/*:refs/for/*"});
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(dir.file("paused")); })) << node->err();

  ProgramResult second = http::testing::run_program({"git", "-C", work, "push", url(), a[7] + ":refs/heads/zz-target"},
                                                    std::chrono::seconds(60));
  EXPECT_NE(second.status, 0) << second.err;
  EXPECT_EQ(node->err().find("zz-target back in the log"), std::string::npos) << node->err();

  write_file(dir.file("go"), "");
  ProgramResult pushed = first.wait(std::chrono::seconds(120));
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(wait_for([&] { return journal_empty(); }));
  expect_one_side(expected);
  expect_whole_across_a_restart(expected);
  // The second push, made again, finds the branch where it asked for it.
  ProgramResult again = http::testing::run_program({"git", "-C", work, "push", url(), a[7] + ":refs/heads/zz-target"},
                                                   std::chrono::seconds(60));
  EXPECT_EQ(again.status, 0) << again.err;
  expect_push_lands_again();
}

// A client that takes a push for done once it has read git's report, before
// the answer has ended (as dulwich does): the pack and the proposal's
// update sent as one receive-pack request, read until the report names the
// ref. Whether the report came.
bool push_until_reported(uint16_t port, const std::string& work, const std::string& commit, const std::string& base,
                         const std::string& ref) {
  http::testing::RunningProgram packer({"git", "-C", work, "pack-objects", "--stdout", "--revs", "-q"});
  packer.write_stdin(commit + "\n^" + base + "\n");
  ProgramResult pack = packer.wait();
  if (pack.status != 0) return false;
  const std::string command = std::string(40, '0') + " " + commit + " " + ref + std::string(1, '\0') + "report-status\n";
  char size[5];
  std::snprintf(size, sizeof size, "%04zx", command.size() + 4);
  const std::string body = size + command + "0000" + pack.out;
  const std::string request = "POST /team/app.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-git-receive-pack-request\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool reported = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[4096];
    for (ssize_t n; !reported && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      reported = got.find("ok " + ref) != std::string::npos;
    }
  }
  ::close(fd);
  return reported;
}

// A proposal pushed over HTTP is among the reviews as soon as the push
// returns: to git, whose answer ends once the push is settled, and to a
// client that stops at git's report.
TEST_F(PushKillNode, AProposalsReviewIsListedWhenThePushReturns) {
  const std::string tree = git_out(work, {"rev-parse", a[9] + "^{tree}"});
  for (int i = 0; i < 6; ++i) {
    const bool by_git = i % 2 == 0;
    SCOPED_TRACE(by_git ? "git" : "a client that stops at the report");
    const std::string topic = "soon" + std::to_string(i);
    const std::string commit = git_out(work, {"commit-tree", "-p", a[8], "-m", topic, tree});
    if (by_git) {
      ProgramResult pushed = http::testing::run_program(
          {"git", "-C", work, "push", url(), commit + ":refs/for/main/" + topic}, std::chrono::seconds(60));
      ASSERT_EQ(pushed.status, 0) << pushed.err;
    } else {
      ASSERT_TRUE(push_until_reported(node->port(), work, commit, a[8], "refs/for/main/" + topic)) << node->err();
    }
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view?limit=1000", {});
    const Json doc = Json::parse(view.body, nullptr, false);
    const std::string id = "for-main-" + topic;
    ASSERT_TRUE(doc["reviews"].contains(id)) << view.body.substr(0, 2000);
    EXPECT_NE(doc["reviews"][id].value("target", "").find(commit), std::string::npos);
  }
  EXPECT_TRUE(wait_for([&] { return journal_empty() && agree(); })) << node->err();
}

}  // namespace
}  // namespace orvel
