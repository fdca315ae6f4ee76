// handle_queue_run over a running platform, real git and a real CI script.
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "queue_fixture.h"
#include "oplog/signatures.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the object has no "error", so a comparison fails with a readable
// message. A body that is not a JSON object throws.
std::string error_of(const ApiReply& r) { return nlohmann::json::parse(r.body).value("error", std::string()); }

// Sends each bad request twice and then looks at the claims and the disk, which must be as if
// nothing had been asked.
TEST_F(QueueNodeTest, RefusalsOfTheHandlerInTheirOrderAndTheClaimIsReleased) {
  // Creates the repository and records its main branch. Without this the rows for "o/r.git" would
  // fail for want of a repository instead of for their own reason.
  repo();
  fs::create_directories(root() + "/o/plain");  // exists, but no name git hosting would serve
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The rows follow the stages of the handler: JSON, required fields, branch name, repository,
  // branch. "o/../o/r.git" would lead to the real repository on disk and is still refused. An
  // empty branch passes as a name and fails at the lookup, with 404 and not 400.
  const Case cases[] = {
      {"{", 400, "body is not json: "},
      {R"(["o/r.git","main"])", 400, "both `repo` and `branch` are required"},
      {R"({"repo":1,"branch":"main"})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":"o/r.git"})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":"o/r.git","branch":"-x"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"a..b"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"/main"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma\u0001in"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma in"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"x.lock"})", 400, "that is not a branch name"},
      {R"({"repo":"o/missing.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"o/../o/r.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"/etc","branch":"main"})", 404, "no such repository"},
      {R"({"repo":".orvel","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"o/r.git","branch":"other"})", 404, "no such branch on that repository"},
      {R"({"repo":"o/r.git","branch":""})", 404, "no such branch on that repository"},
  };
  for (const Case& c : cases) {
    // Twice: a refusal after the claim must not leave the target claimed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ApiReply r = run(c.body);
      EXPECT_EQ(r.status, c.status) << c.body;
      // A prefix is enough, as the parser's own message follows "body is not json: ".
      EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.body << " -> " << r.body;
    }
  }
  // Sixteen bodies, each sent twice, have gone through this shared state. An entry left behind
  // would answer later requests for that target with 409.
  EXPECT_TRUE(in_flight->targets.empty());
  EXPECT_TRUE(in_flight->directories.empty());
  EXPECT_FALSE(fs::exists(queue_tree())) << "nothing was made for a refused request";
}

TEST_F(QueueNodeTest, ASpeculationDirectoryThatIsNoWorktreeIsLeftAlone) {
  repo();
  // The directory is named after repository and branch, with the slash replaced: "o/r.git" and
  // "main" give "o_r.git@main".
  const std::string spec = queue_tree() + "/o_r.git@main/speculation";
  put_file(spec + "/mine.txt", "keep");
  // The second attempt shows that the first neither cleared the directory away nor kept its claim,
  // which would turn the 500 into a 409.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No proposal has been pushed, so the error comes from preparing the tree and not from a merge
    // or a job.
    ApiReply r = run_main();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_of(r), "the queue has no tree to work in: " + spec +
                               " exists and is not a worktree of this repository");
  }
  EXPECT_EQ(slurp(spec + "/mine.txt"), "keep");
  // A count of one also rules out a .git entry or checked-out files next to mine.txt.
  EXPECT_EQ(entries_of(spec).size(), 1u);
}

TEST_F(QueueNodeTest, NoProposalsAnswersTheTipAndRunsNoJob) {
  repo();
  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the text itself, which pins the compact form and the sorted keys as well as the
  // values.
  EXPECT_EQ(r.body, R"({"branch":"main","format_version":1,"merged":[],"rejected":[],"repo":"o/r.git",)"
                    R"("stalled":null,"tip":")" + repo().base() + R"(","unreported_checks":[]})");
  // The script writes to the logs directory on every run, so an empty one means that no job was
  // started.
  EXPECT_TRUE(entries_of(logs()).empty());
  EXPECT_TRUE(queue_ops().empty());
}

TEST_F(QueueNodeTest, CleanProposalsLandAsMergeCommitsInTheLogAndInGit) {
  const std::string a = repo().edit_line(1, "first by a", "a");
  const std::string b = repo().edit_line(10, "last by b", "b");
  propose("a", a);
  propose("b", b);

  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json d = doc(r);
  EXPECT_EQ(d["merged"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(d["rejected"], nlohmann::json::array());
  EXPECT_TRUE(d["stalled"].is_null());
  EXPECT_EQ(d["unreported_checks"], nlohmann::json::array());
  const std::string tip = d["tip"];

  // The tip is the queue's merge of b onto the merge of a onto the base.
  const std::string parents = run_git_in(repo().bare(), {"log", "-1", "--format=%P %cn %s", tip});
  // The format gives parents, committer and subject in one line. b followed directly by the
  // committer name is the last parent, and the space before it means another parent precedes it.
  EXPECT_TRUE(parents.find(" " + b + " orvel-queue orvel queue: speculative merge of " + b) != std::string::npos)
      << parents;
  // Ten characters are the length of "first by a". Finding them at the tip shows that the merge of
  // b was built on the merge of a.
  EXPECT_EQ(run_git_in(repo().bare(), {"show", tip + ":a.txt"}).substr(0, 10), "first by a");
  // The log and git agree on the branch.
  EXPECT_EQ(view_ref("o/r.git:refs/heads/main"), tip);
  EXPECT_EQ(repo().git_ref("refs/heads/main"), tip);

  // Two Passed checks, then two landings whose prev chain from the old tip.
  std::vector<LandedRecord> ops = queue_ops();
  ASSERT_EQ(ops.size(), 4u);
  // The ring holds the node's key and no other, so a signature that verifies must come from the
  // node itself.
  KeyRing ring;
  ASSERT_TRUE(register_key(ring, rig.node.public_key()));
  // Holds the commit that the next landing must name as its predecessor, starting at the old tip.
  // It goes from the base to the merge of a, and then to the merge of b.
  std::optional<ContentHash> prev = parse_git_oid(repo().base());
  for (size_t i = 0; i < ops.size(); ++i) {
    ASSERT_TRUE(ops[i].entry.author_sig);
    EXPECT_TRUE(verify_payload_signature(ring, "node/queue", ops[i].entry.payload, *ops[i].entry.author_sig));
    ASSERT_TRUE(ops[i].op.scope);
    EXPECT_EQ(ops[i].op.scope->node, rig.node.key_hash());
    // Both checks stand before both landings in the log, so the index decides which kind to
    // expect.
    if (i < 2) {
      const auto* check = std::get_if<op::RecordCheck>(&ops[i].op.kind);
      ASSERT_TRUE(check);
      EXPECT_EQ(check->status, CheckStatus::Passed);
      EXPECT_EQ(check->name, "ci/queue");
      EXPECT_EQ(check->reporter, "node/queue");
      EXPECT_EQ(check->evidence, "passed");
      EXPECT_EQ(check->target_ref, std::optional<std::string>("o/r.git:refs/heads/main"));
    } else {
      const auto* set = std::get_if<op::SetRef>(&ops[i].op.kind);
      ASSERT_TRUE(set);
      EXPECT_EQ(set->name, "o/r.git:refs/heads/main");
      EXPECT_EQ(set->prev, prev);
      prev = set->commit;
    }
  }
  // After the last landing the chain has to end at the tip that was reported.
  EXPECT_EQ(git_oid_hex(*prev), tip);

  // No job worktree or HOME is left, nor the round's speculation worktree.
  EXPECT_TRUE(entries_of(queue_tree() + "/o_r.git@main/jobs").empty());
  EXPECT_FALSE(fs::exists(queue_tree() + "/o_r.git@main/speculation"));

  // The next round finds both proposals already in the branch: no job, no op.
  fs::remove_all(logs());
  fs::create_directories(logs());
  fs::permissions(logs(), fs::perms::all);
  ApiReply again = run_main();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(doc(again)["merged"], nlohmann::json::array());
  EXPECT_EQ(doc(again)["rejected"],
            nlohmann::json::parse(R"([{"id":1,"why":"AlreadyLanded"},{"id":2,"why":"AlreadyLanded"}])"));
  EXPECT_EQ(doc(again)["tip"], tip);
  EXPECT_TRUE(entries_of(logs()).empty());
  // Still the two checks and two landings of the first round.
  EXPECT_EQ(queue_ops().size(), 4u);
}

TEST_F(QueueNodeTest, AFailingJobIsRejectedAndTheRestLands) {
  // ci.txt makes the script exit with 1. It is committed with this proposal, so checking out the
  // base for the next one removes it, and "good" does not carry it.
  const std::string bad = repo().edit_line(2, "broken", "bad", {{"ci.txt", "FAIL\n"}});
  const std::string good = repo().edit_line(9, "fine", "good");
  propose("a-bad", bad);
  propose("b-good", good);
  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json d = doc(r);
  EXPECT_EQ(d["rejected"], nlohmann::json::parse(R"([{"id":1,"why":"CiFailure"}])"));
  // The good proposal keeps its id 2; a rejected one before it does not shift the numbers.
  EXPECT_EQ(d["merged"], nlohmann::json::parse("[2]"));
  EXPECT_TRUE(d["stalled"].is_null());
  bool saw_failed = false;
  for (const LandedRecord& rec : queue_ops())
    if (const auto* check = std::get_if<op::RecordCheck>(&rec.op.kind); check && check->status == CheckStatus::Failed) {
      // The evidence carries the exit status of the script.
      EXPECT_EQ(check->evidence, "failed (exit 1)");
      saw_failed = true;
    }
  EXPECT_TRUE(saw_failed);
  EXPECT_EQ(repo().git_ref("refs/heads/main"), d["tip"].get<std::string>());
}

TEST_F(QueueNodeTest, AConflictingProposalIsRejectedWithoutAJob) {
  propose("a", repo().edit_line(5, "five by a", "a"));
  propose("b", repo().edit_line(5, "five by b", "b"));
  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["merged"], nlohmann::json::parse("[1]"));
  EXPECT_EQ(doc(r)["rejected"], nlohmann::json::parse(R"([{"id":2,"why":"Conflict"}])"));
  EXPECT_EQ(entries_of(logs()).size(), 2u) << "one job: its .log and .fds";
}

TEST_F(QueueNodeTest, ATimedOutJobLeavesNoProcessAndNoWorktree) {
  command.timeout_seconds = 1;
  // sleep.txt makes the script start a child that records its pid, after which both sleep far
  // beyond the one-second limit.
  propose("slow", repo().edit_line(3, "slow", "slow", {{"sleep.txt", "yes\n"}}));
  auto started = std::chrono::steady_clock::now();
  ApiReply r = run_main();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.body;
  // A time-out says nothing about the proposal, so it stalls the round and main stays at the base.
  EXPECT_EQ(doc(r)["stalled"], "timed out");
  EXPECT_EQ(doc(r)["merged"], nlohmann::json::array());
  EXPECT_EQ(doc(r)["tip"], repo().base());
  // Bounds a hang only: the job and its child would sleep ten minutes.
  EXPECT_LT(took, std::chrono::seconds(120));
  // The child writes its shell's pid and then replaces itself by exec, which keeps the pid. The
  // number therefore names the sleeping process.
  const std::string pid_text = slurp(logs() + "/child.pid");
  ASSERT_FALSE(pid_text.empty());
  // The child is not the process the node started, so ending just the script would leave it
  // running.
  EXPECT_FALSE(process_lives(std::stoi(pid_text))) << "the job's child outlived the deadline";
  EXPECT_TRUE(entries_of(queue_tree() + "/o_r.git@main/jobs").empty());
  EXPECT_EQ(repo().git_ref("refs/heads/main"), repo().base());
}

TEST_F(QueueNodeTest, TheLargestTimeoutIsAccepted) {
  // Adding this value to a clock would overflow. The job must run to its normal end instead of
  // meeting a deadline that wrapped into the past.
  command.timeout_seconds = UINT64_MAX;
  propose("a", repo().edit_line(1, "a", "a"));
  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["merged"], nlohmann::json::parse("[1]"));
}

TEST_F(QueueNodeTest, AProgramThatIsNotFoundStallsTheRound) {
  // Takes effect because run() copies `command` into new settings at each call.
  command.program = dir / "no-such-ci";
  propose("a", repo().edit_line(1, "a", "a"));
  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string stalled = doc(r)["stalled"];
  // The slash binds tighter than the plus, so the path is built first and then joined to the text.
  // The system's reason follows the colon.
  EXPECT_TRUE(stalled.starts_with("local: could not start `" + dir / "no-such-ci" + "`: ")) << stalled;
  EXPECT_EQ(doc(r)["merged"], nlohmann::json::array());
  // A program that cannot start is no verdict on the proposal, so it is not rejected either.
  EXPECT_EQ(doc(r)["rejected"], nlohmann::json::array());
}

TEST_F(QueueNodeTest, WhenGitRefusesToMoveTheBranchTheLandingCountsAndTheRoundStalls) {
  const std::string a = repo().edit_line(1, "a", "a");
  propose("a", a);
  propose("b", repo().edit_line(10, "b", "b"));
  // git's branch moves behind the node's back: the compare-and-set fails.
  const std::string elsewhere = repo().commit_on(repo().base(), {{"c.txt", "c\n"}}, "elsewhere");
  // Pushed straight into the bare repository without record(), so the view still has main at the
  // base while git has it at `elsewhere`.
  run_git_in(repo().work(), {"push", "-q", "-f", repo().bare(), elsewhere + ":refs/heads/main"});

  ApiReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json d = doc(r);
  // The landing of a is already in the log when git refuses, so it counts as merged. The round
  // stops there and b is not landed.
  EXPECT_EQ(d["merged"], nlohmann::json::parse("[1]"));
  const std::string tip = d["tip"];
  const std::string stalled = d["stalled"];
  // The base is named because that is the old value the update expects to find in git.
  const std::string says = "landed " + tip + " in the log, but git did not move refs/heads/main from " +
                           repo().base() + ": ";
  EXPECT_TRUE(stalled.starts_with(says) && stalled.size() > says.size()) << stalled;
  EXPECT_EQ(view_ref("o/r.git:refs/heads/main"), tip);
  // The refused update leaves the foreign commit in place, so log and git now differ.
  EXPECT_EQ(repo().git_ref("refs/heads/main"), elsewhere);
}

TEST_F(QueueNodeTest, AJobSeesOnlyItsEnvironmentNoDescriptorOfTheNodeAndAFreshHome) {
  ::setenv("ORVEL_QUEUE_TEST_SECRET", "leak", 1);
  ::setenv("GIT_DIR", "/nowhere", 1);
  // Works although GIT_DIR points nowhere, because run_git_in drops the GIT_ variables before it
  // starts git.
  propose("a", repo().edit_line(1, "a", "a"));
  ApiReply r = run_main();
  ::unsetenv("ORVEL_QUEUE_TEST_SECRET");
  ::unsetenv("GIT_DIR");
  // Asserted after the variables are unset: a failing ASSERT returns from the test at once and
  // would leave them set for the tests that follow.
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(doc(r)["merged"], nlohmann::json::parse("[1]"));

  std::string log;
  // One proposal gives one job, so there is a single .log to find; the .fds file is skipped.
  for (const std::string& name : entries_of(logs()))
    if (name.ends_with(".log")) log = slurp(logs() + "/" + name);
  ASSERT_FALSE(log.empty());
  std::vector<std::string> names, fds, home;
  std::string uid, key;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Takes the name between the prefix and the equals sign. In "env:PATH=/bin" the sign is at 8,
    // and 8 - 4 gives the four characters of PATH.
    if (line.starts_with("env:")) names.push_back(line.substr(4, line.find('=') - 4));
    if (line.starts_with("fd:")) fds.push_back(line.substr(3));
    if (line.starts_with("home:")) home.push_back(line.substr(5));
    if (line.starts_with("uid=")) uid = line.substr(4);
    if (line.starts_with("key=")) key = line.substr(4);
  }
  for (const std::string& n : names)
    EXPECT_TRUE(n == "PATH" || n == "HOME" || n == "TMPDIR" || n == "LOG_DIR" || n == "KEY" || n == "PWD") << n;
  // The loop above would also pass on an empty list, so this makes sure that variables were read
  // at all.
  EXPECT_NE(std::find(names.begin(), names.end(), "HOME"), names.end());
  EXPECT_TRUE(home.empty()) << "HOME was not fresh";
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << "ls holds 0-2 and its own directory";
  if (::geteuid() == 0) {
    EXPECT_NE(uid, "0");
    EXPECT_EQ(key, "refused");
  }
}

TEST_F(QueueNodeTest, ConcurrentRoundsForOneTargetOrOneDirectoryAreRefused) {
  propose("slow", repo().edit_line(3, "slow", "slow", {{"sleep.txt", "yes\n"}}));
  // "o_r.git" sanitizes like "o/r.git": the same directory name. Made before
  // the first round starts, so the round is surely still running when the
  // twin asks, however slow the machine.
  QueueRepo twin(root(), "o_r.git", dir / "twin-work");
  // Long enough that the slow round surely still runs while the others are
  // asked, however slow the machine; it ends at this time-out.
  command.timeout_seconds = 30;
  // If an assertion below ends the test early, the destructor of this future still waits for the
  // round, so the fixture is not destroyed under it.
  auto first = std::async(std::launch::async, [this] { return run_main(); });
  // Wait until its job runs.
  for (int i = 0; i < 6000 && !fs::exists(logs() + "/child.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(logs() + "/child.pid"));

  // The same repository and branch as the running round, so the claim on the target refuses it.
  ApiReply same = run_main();
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(error_of(same), "a round for that target is already running");

  // The twin's main is not in the view yet, so a 409 and not a 404 shows that the claim on the
  // directory is tested before the branch is looked up.
  ApiReply shared = run(R"({"repo":"o_r.git","branch":"main"})");
  EXPECT_EQ(shared.status, 409);

  ApiReply done = first.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(doc(done)["stalled"], "timed out");
  // Once the first has answered, its target runs again, and so does the
  // twin, in the directory the other round made and removed.
  fs::remove(logs() + "/child.pid");
  // The slow proposal was neither merged nor rejected, so the next round runs its job again; the
  // short limit saves a second wait of 30 seconds. Changed after first.get(), when no other thread
  // uses `command`.
  command.timeout_seconds = 1;
  EXPECT_EQ(run_main().status, 200);
  // The constructor of the twin made the branch in git alone. The view must know it too, or the
  // request ends with 404.
  record("o_r.git", "refs/heads/main", "", twin.base());
  ApiReply twin_run = run(R"({"repo":"o_r.git","branch":"main"})");
  EXPECT_EQ(twin_run.status, 200) << twin_run.body;
}

}  // namespace
}  // namespace orvel::testing
