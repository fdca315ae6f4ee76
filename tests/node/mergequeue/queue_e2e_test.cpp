// Merge-queue rounds through the real orvel-node on loopback: proposals
// pushed with git over smart HTTP, POST /api/queue/run, and the CI script of
// queue_fixture.h run by the node as its CI command. What a round did is read
// back from the node (its answer, /api/view, the op log on disk, git's refs)
// and from what the CI script recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "queue_fixture.h"
#include "support/serving_node.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one run of the CI script wrote: its key=value lines, and the lists of
// its environment names, descriptors and HOME entries.
struct JobLog {
  std::map<std::string, std::string> facts;
  std::vector<std::string> env, fds, home;
};

JobLog parse_job_log(const std::string& text) {
  JobLog log;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("env:")) log.env.push_back(line.substr(4, line.find('=') - 4));
    else if (line.starts_with("fd:")) log.fds.push_back(line.substr(3));
    else if (line.starts_with("home:")) log.home.push_back(line.substr(5));
    else if (size_t eq = line.find('='); eq != std::string::npos) log.facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return log;
}

// The uids a root node's jobs run as in this test process: 16, one per job at
// once. The node kills whatever runs under a uid of its range when a job
// ends, so nodes of tests running side by side must not share one: the range
// follows the process id.
std::string job_uids() {
  const unsigned first = 4000000u + static_cast<unsigned>(::getpid() % 65536) * 16u;
  return std::to_string(first) + "-" + std::to_string(first + 15);
}

// One node with its repositories, a work clone per repository to push from,
// and the CI command file (written when the node starts, so a test can change
// it first).
class QueueE2e : public ::testing::Test {
 protected:
  QueueE2e() {
    fs::create_directories(logs());
    fs::permissions(logs(), fs::perms::all);
    put_file(dir / "keys", "");
    put_file(dir / "ci.sh", kCiScript, true);
    ci = {{"format_version", 1},
          {"program", dir / "ci.sh"},
          {"args", json::array()},
          {"env", {{"LOG_DIR", logs()}, {"KEY", root() + "/.orvel/node.key"}}}};
  }

  std::string root() const { return dir / "repos"; }
  std::string logs() const { return dir / "logs"; }
  std::string queue_tree() const { return dir / queue_dir; }

  // Starts the node with these repositories created (or, without
  // `create_repos`, adopted from the root where the test made them), each
  // given a main branch of ten lines pushed over HTTP.
  void start(const std::vector<std::string>& repos = {"o/r.git"}) {
    put_file(dir / "ci.json", ci.dump());
    std::vector<std::string> args{root(), "0", "--keys-file", dir / "keys", "--ci-command", dir / "ci.json",
                                  "--queue-tree", queue_tree()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (create_repos)
      for (const std::string& r : repos) args.insert(args.end(), {"--create", r});
    node_args = args;
    node = std::make_unique<ServingNode>(args, dir.path(), node_env);
    ASSERT_NE(node->port(), 0) << node->err();
    for (const std::string& r : repos) {
      const std::string work = work_of[r] = dir / ("work-" + std::to_string(work_of.size()));
      fs::create_directories(work);
      run_git_in(work, {"init", "-q"});
      put_file(work + "/a.txt", lines_with(0, ""));
      run_git_in(work, {"add", "-A"});
      run_git_in(work, {"commit", "-q", "-m", "base"});
      base[r] = run_git_in(work, {"rev-parse", "HEAD"});
      run_git_in(work, {"push", "-q", url(r), "HEAD:refs/heads/main"});
    }
  }

  // Stops the node and starts it again over the same root and queue tree.
  void restart() {
    node.reset();
    std::vector<std::string> args = node_args;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--create") args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2), --i;
    node = std::make_unique<ServingNode>(args, dir.path(), node_env);
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // A tree object made in the repository's work clone from `git mktree`
  // lines ("<mode> <type> <id>\t<name>").
  std::string mktree(const std::string& lines, const std::string& repo = "o/r.git") {
    put_file(dir / "mktree.in", lines);
    Result<CapturedRun, IoError> r = run_captured({"sh", "-c", "exec git mktree --missing < \"$1\"", "sh", dir / "mktree.in"},
                                                  process_environment(), work_of[repo]);
    EXPECT_TRUE(r && r->exited_zero()) << (r ? r->err : r.error().text());
    return r ? std::string(trim_unicode_white_space(r->out)) : std::string();
  }
  // Pushes `object` (any git object) as the proposal refs/for/main/<topic>.
  void push_proposal(const std::string& topic, const std::string& object, const std::string& repo = "o/r.git") {
    run_git_in(work_of[repo], {"push", "-q", url(repo), object + ":refs/for/main/" + topic});
  }
  // The node's ci/queue check on a git object for o/r, null when there is none.
  json queue_check(const std::string& hex) {
    json checks = view()["checks"];
    const std::string key = "11-" + hex + ":ci/queue:o/r";
    return checks.is_object() && checks.contains(key) ? checks[key] : json();
  }
  // Bytes of the files under a directory (their sizes; what they hold on disk).
  static uint64_t bytes_under(const std::string& path) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
    }
    return total;
  }

  std::string url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(node->port()) + "/" + repo;
  }

  static std::string lines_with(int n, const std::string& text) {
    std::string out;
    for (int i = 1; i <= 10; ++i) out += (i == n ? text : "line " + std::to_string(i)) + "\n";
    return out;
  }

  // A commit on the base that replaces line n of a.txt (and writes `more`),
  // pushed over HTTP as `ref` (by default the proposal refs/for/main/<topic>).
  std::string propose(const std::string& topic, int n, const std::string& text,
                      const std::vector<std::pair<std::string, std::string>>& more = {},
                      const std::string& repo = "o/r.git", std::string ref = {}) {
    const std::string work = work_of[repo];
    run_git_in(work, {"checkout", "-q", "--detach", base[repo]});
    put_file(work + "/a.txt", lines_with(n, text));
    for (const auto& [path, content] : more) put_file(work + "/" + path, content);
    run_git_in(work, {"add", "-A"});
    run_git_in(work, {"commit", "-q", "-m", topic});
    if (ref.empty()) ref = "refs/for/main/" + topic;
    run_git_in(work, {"push", "-q", url(repo), "HEAD:" + ref});
    return run_git_in(work, {"rev-parse", "HEAD"});
  }

  HttpReply run(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_request(node->port(), "POST", "/api/queue/run", headers, body);
  }
  HttpReply run_main(const std::string& repo = "o/r.git") {
    return run(json{{"repo", repo}, {"branch", "main"}}.dump());
  }

  static json doc(const HttpReply& r) { return json::parse(r.body, nullptr, false); }

  json view() { return json::parse(http_request(node->port(), "GET", "/api/view").body, nullptr, false); }

  // Lines of the op log: every accepted op is one.
  size_t op_count() const {
    std::string log = slurp(root() + "/.orvel/ops.jsonl");
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  std::string git_ref(const std::string& repo, const std::string& ref) {
    return run_git_in(root() + "/" + repo, {"rev-parse", "--verify", "-q", ref}, false);
  }

  std::vector<JobLog> job_logs() const {
    std::vector<JobLog> out;
    for (const std::string& name : entries_of(logs()))
      if (name.ends_with(".log")) out.push_back(parse_job_log(slurp(logs() + "/" + name)));
    return out;
  }

  std::string jobs_dir(const std::string& repo = "o/r.git") const {
    return queue_tree() + "/" + sanitize_job_name(repo) + "@main/jobs";
  }

  OpenDir dir;
  json ci;
  std::string queue_dir = "queue";  // the queue tree, below the test's directory
  bool create_repos = true;
  std::vector<std::string> extra_args;  // given to the node after the queue's options
  std::vector<std::string> node_args;
  std::vector<std::pair<std::string, std::string>> node_env;  // set in the node's environment
  std::unique_ptr<ServingNode> node;
  std::map<std::string, std::string> base;     // each repository's first main
  std::map<std::string, std::string> work_of;  // each repository's work clone
};

TEST_F(QueueE2e, ATargetWithoutProposalsAnswersItsTipAndRunsNothing) {
  start();
  const size_t ops = op_count();
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"branch":"main","format_version":1,"merged":[],"rejected":[],"repo":"o/r.git",)"
                    R"("stalled":null,"tip":")" + base["o/r.git"] + R"(","unreported_checks":[]})");
  EXPECT_TRUE(entries_of(logs()).empty()) << "a job ran";
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), base["o/r.git"]);
}

TEST_F(QueueE2e, AFailingJobIsRejectedWithItsCheckAndTheRestLands) {
  start();
  propose("a-bad", 2, "broken", {{"ci.txt", "FAIL\n"}});
  const std::string good = propose("b-good", 9, "fine");
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  json d = doc(r);
  EXPECT_EQ(d["rejected"], json::parse(R"([{"id":1,"why":"CiFailure"}])"));
  EXPECT_EQ(d["merged"], json::parse("[2]"));
  EXPECT_TRUE(d["stalled"].is_null());
  EXPECT_EQ(d["unreported_checks"], json::array());
  const std::string tip = d["tip"];
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), tip);
  EXPECT_EQ(run_git_in(dir.path(), {"ls-remote", url("o/r.git"), "refs/heads/main"}).substr(0, tip.size()), tip);
  // The landed merge is the good proposal's merge onto the base, and holds
  // nothing of the bad one.
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"log", "-1", "--format=%P", tip}), base["o/r.git"] + " " + good);
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"show", tip + ":a.txt"}),
            std::string(trim_unicode_white_space(lines_with(9, "fine"))));
  EXPECT_EQ(git_ref("o/r.git", tip + ":ci.txt"), "");

  // Both verdicts are checks in the view, reported by the node's queue.
  std::map<std::string, std::string> evidence;
  json v = view();
  ASSERT_TRUE(v.is_object()) << v;
  for (const auto& [key, check] : v["checks"].items()) {
    EXPECT_EQ(check["reporter"], "node/queue") << key;
    EXPECT_EQ(check["target_ref"], "o/r.git:refs/heads/main") << key;
    evidence[check["status"].get<std::string>()] = check["evidence"];
  }
  EXPECT_EQ(evidence, (std::map<std::string, std::string>{{"Failed", "failed (exit 1)"}, {"Passed", "passed"}}));
}

TEST_F(QueueE2e, AConflictingProposalIsRejectedWithoutAJob) {
  start();
  propose("a", 5, "five by a");
  propose("b", 5, "five by b");
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[1]"));
  EXPECT_EQ(doc(r)["rejected"], json::parse(R"([{"id":2,"why":"Conflict"}])"));
  EXPECT_EQ(job_logs().size(), 1u) << "only the proposal that merged ran a job";
  EXPECT_EQ(view()["checks"].size(), 1u);
  // The round took its speculation worktree with it.
  EXPECT_FALSE(fs::exists(queue_tree() + "/o_r.git@main/speculation"));
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), doc(r)["tip"].get<std::string>());
}

// A proposal whose commit the branch already holds runs no job and lands no
// op: one landed by an earlier round, and one pushed straight to the branch.
TEST_F(QueueE2e, AProposalTheBranchAlreadyHoldsIsAlreadyLandedWithoutAJobOrAnOp) {
  start();
  propose("a", 1, "first by a");
  HttpReply first = run_main();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(doc(first)["merged"], json::parse("[1]"));
  // b is built on the new tip and pushed to the branch itself, then proposed.
  const std::string work = work_of["o/r.git"];
  run_git_in(work, {"fetch", "-q", url("o/r.git"), "main"});
  run_git_in(work, {"checkout", "-q", "--detach", "FETCH_HEAD"});
  put_file(work + "/b.txt", "b\n");
  run_git_in(work, {"add", "-A"});
  run_git_in(work, {"commit", "-q", "-m", "b"});
  run_git_in(work, {"push", "-q", url("o/r.git"), "HEAD:refs/heads/main"});
  run_git_in(work, {"push", "-q", url("o/r.git"), "HEAD:refs/for/main/b"});
  const std::string pushed = run_git_in(work, {"rev-parse", "HEAD"});

  fs::remove_all(logs());
  fs::create_directories(logs());
  fs::permissions(logs(), fs::perms::all);
  const size_t ops = op_count();
  HttpReply again = run_main();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(doc(again)["merged"], json::array());
  EXPECT_EQ(doc(again)["rejected"], json::parse(R"([{"id":1,"why":"AlreadyLanded"},{"id":2,"why":"AlreadyLanded"}])"));
  EXPECT_TRUE(doc(again)["stalled"].is_null());
  EXPECT_EQ(doc(again)["tip"], pushed);
  EXPECT_TRUE(entries_of(logs()).empty()) << "a job ran";
  EXPECT_EQ(op_count(), ops) << "the round wrote to the log";
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), pushed);
}

TEST_F(QueueE2e, ATimedOutJobLeavesNoProcessNoWorktreeAndNoLanding) {
  ci["timeout_seconds"] = 1;
  start();
  propose("slow", 3, "slow", {{"sleep.txt", "yes\n"}});
  const size_t ops = op_count();
  auto started = std::chrono::steady_clock::now();
  HttpReply r = run_main();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc(r)["stalled"], "timed out");
  EXPECT_EQ(doc(r)["merged"], json::array());
  EXPECT_EQ(doc(r)["rejected"], json::array());
  EXPECT_EQ(doc(r)["tip"], base["o/r.git"]);
  // Bounds a hang only: the job and its child would sleep ten minutes.
  EXPECT_LT(took, std::chrono::seconds(120));
  const std::string pid_text = slurp(logs() + "/child.pid");
  ASSERT_FALSE(pid_text.empty()) << "the job never started its child";
  EXPECT_FALSE(process_lives(std::stoi(pid_text))) << "the job's child outlived the deadline";
  EXPECT_TRUE(entries_of(jobs_dir()).empty()) << "a job worktree or HOME was left";
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"worktree", "list", "--porcelain"}).find("/jobs/"), std::string::npos);
  // Only the "timed out" check, no landing.
  EXPECT_EQ(op_count(), ops + 1);
  ASSERT_EQ(view()["checks"].size(), 1u);
  EXPECT_EQ(view()["checks"].begin().value()["evidence"], "timed out");
  EXPECT_EQ(view()["checks"].begin().value()["status"], "Errored");
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), base["o/r.git"]);
}

TEST_F(QueueE2e, AProgramThatIsNotFoundStallsTheRoundWithoutRejecting) {
  ci["program"] = dir / "no-such-ci";
  start();
  propose("a", 1, "a");
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string stalled = doc(r)["stalled"];
  EXPECT_TRUE(stalled.starts_with("local: could not start `" + dir / "no-such-ci" + "`: ")) << stalled;
  EXPECT_NE(stalled.find("No such file or directory"), std::string::npos) << stalled;
  EXPECT_EQ(doc(r)["merged"], json::array());
  EXPECT_EQ(doc(r)["rejected"], json::array());
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), base["o/r.git"]);
  EXPECT_TRUE(entries_of(jobs_dir()).empty());
}

// Every refusal of the handler, in the order the handler tests them (a body
// that fails two checks gets the first one's answer), each asked twice: a
// refusal after the target was claimed must release it.
TEST_F(QueueE2e, RefusalsOfTheQueueRunInTheirOrder) {
  start();
  run_git_in(work_of["o/r.git"], {"push", "-q", url("o/r.git"), base["o/r.git"] + ":refs/heads/side"});
  fs::create_directories(root() + "/o/.hidden.git");  // a directory, but no name git hosting serves
  put_file(queue_tree() + "/o_r.git@side/speculation/mine.txt", "keep");
  put_file(queue_tree() + "/o_r.git@other/speculation/mine.txt", "keep");
  const std::string side_spec = queue_tree() + "/o_r.git@side/speculation";
  struct Case {
    std::string body;
    int status;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"{", 400, "body is not json: "},
      {"", 400, "body is not json: "},
      {R"(["o/r.git","main"])", 400, "both `repo` and `branch` are required"},
      {R"({"repo":1,"branch":"main"})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":"o/r.git"})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":"o/r.git","branch":null})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":1,"branch":"-x"})", 400, "both `repo` and `branch` are required"},
      {R"({"repo":"o/r.git","branch":"-x"})", 400, "that is not a branch name"},
      {R"({"repo":"o/missing.git","branch":"-x"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"a..b"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"/main"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma\u0001in"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma\u0000in"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"main\n"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma\u007fin"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"ma in"})", 400, "that is not a branch name"},
      {R"({"repo":"o/r.git","branch":"x.lock"})", 400, "that is not a branch name"},
      {R"({"repo":"o/missing.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"o/../o/r.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"/etc","branch":"main"})", 404, "no such repository"},
      {R"({"repo":".orvel","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"o/.hidden.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"-o/r.git","branch":"main"})", 404, "no such repository"},
      {R"({"repo":"o/r.git","branch":"other"})", 404, "no such branch on that repository"},
      {R"({"repo":"o/r.git","branch":""})", 404, "no such branch on that repository"},
      {R"({"repo":"o/r.git","branch":"side"})", 500,
       "the queue has no tree to work in: " + side_spec + " exists and is not a worktree of this repository"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpReply r = run(c.body);
      EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
      ASSERT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json")) << c.body;
      json d = doc(r);
      ASSERT_TRUE(d.is_object() && d.size() == 1 && d["error"].is_string()) << c.body << " -> " << r.body;
      const std::string error = d["error"];
      if (c.error.ends_with(": ")) EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
      else EXPECT_EQ(error, c.error) << c.body;
    }
  }
  // Nothing was made for the refused requests, and what was there is kept.
  EXPECT_EQ(entries_of(queue_tree()).size(), 2u);
  EXPECT_EQ(slurp(side_spec + "/mine.txt"), "keep");
  EXPECT_EQ(entries_of(side_spec).size(), 1u);
  EXPECT_TRUE(entries_of(logs()).empty());
  // Each refused target runs once its cause is gone: the claim was released.
  fs::remove_all(side_spec);
  EXPECT_EQ(run(R"({"repo":"o/r.git","branch":"side"})").status, 200);
}

// A running round holds its target and its directory name: a second round for
// the same target, or for another target whose directory name is the same
// ("a_b/c.git" and "a/b_c.git" both give "a_b_c.git@main"), is refused, while
// a round for an unrelated target runs meanwhile.
TEST_F(QueueE2e, ConcurrentRoundsHoldTheirTargetAndItsDirectory) {
  // Long enough that the slow round surely still runs while the others are
  // asked, however slow the machine; it ends at this time-out.
  ci["timeout_seconds"] = 30;
  // A root node runs the jobs of different rounds at once only with a user of
  // its own for each.
  if (geteuid() == 0) extra_args = {"--queue-job-uids", job_uids()};
  start({"a_b/c.git", "a/b_c.git", "o/r.git"});
  propose("slow", 3, "slow", {{"sleep.txt", "yes\n"}}, "a_b/c.git");
  propose("twin", 4, "twin", {}, "a/b_c.git");
  propose("quick", 1, "quick", {}, "o/r.git");

  auto first = std::async(std::launch::async, [this] { return run_main("a_b/c.git"); });
  for (int i = 0; i < 6000 && !fs::exists(logs() + "/child.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(logs() + "/child.pid")) << "the slow job did not start";

  HttpReply same = run_main("a_b/c.git");
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(same.body, R"({"error":"a round for that target is already running"})");
  HttpReply twin = run_main("a/b_c.git");
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(twin.body, R"({"error":"a round for that target is already running"})");

  HttpReply other = run_main("o/r.git");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(doc(other)["merged"], json::parse("[1]"));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other target waited for the slow round";

  HttpReply done = first.get();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(doc(done)["stalled"], "timed out");
  // Released: the twin is no longer refused 409, and runs in the directory
  // the other round made and removed.
  HttpReply after = run_main("a/b_c.git");
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(doc(after)["merged"], json::parse("[1]"));
  EXPECT_EQ(git_ref("a/b_c.git", "refs/heads/main"), doc(after)["tip"].get<std::string>());
}

// A speculation directory that is another repository's live worktree (a
// target whose name sanitizes alike, mid-crash) is not the round's to clear.
TEST_F(QueueE2e, AnotherRepositorysWorktreeIsLeftAlone) {
  start({"a_b/c.git", "a/b_c.git"});
  const std::string spec = queue_tree() + "/a_b_c.git@main/speculation";
  fs::create_directories(fs::path(spec).parent_path());
  run_git_in(root() + "/a_b/c.git", {"worktree", "add", "-q", "--detach", spec, "refs/heads/main"});
  propose("twin", 4, "twin", {}, "a/b_c.git");
  HttpReply r = run_main("a/b_c.git");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(doc(r)["error"], "the queue has no tree to work in: " + spec +
                                 " exists and is not a worktree of this repository");
  EXPECT_TRUE(fs::exists(spec + "/a.txt"));
  EXPECT_EQ(git_ref("a/b_c.git", "refs/heads/main"), base["a/b_c.git"]);
}

// What a CI job gets from the node: exactly its environment (the node's
// PATH, HOME replaced by a fresh empty directory outside the worktree, TMPDIR
// and the file's variables), the null device and none of the node's
// descriptors, a process group of its own, and under a root node another uid
// that cannot read the node's key.
TEST_F(QueueE2e, AJobSeesOnlyItsEnvironmentAndNoneOfTheNodesDescriptors) {
  ::setenv("ORVEL_QUEUE_TEST_SECRET", "leak", 1);
  ::setenv("GIT_DIR", "/nowhere", 1);
  start();
  ::unsetenv("ORVEL_QUEUE_TEST_SECRET");
  ::unsetenv("GIT_DIR");
  propose("a", 1, "a");
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(doc(r)["merged"], json::parse("[1]")) << r.body;

  std::vector<JobLog> jobs = job_logs();
  ASSERT_EQ(jobs.size(), 1u);
  const JobLog& job = jobs[0];
  for (const std::string& name : job.env)
    EXPECT_TRUE(name == "PATH" || name == "HOME" || name == "TMPDIR" || name == "LOG_DIR" || name == "KEY" ||
                name == "PWD")
        << "the job saw " << name;
  const std::string home = job.facts.at("homedir");
  EXPECT_FALSE(home.empty());
  EXPECT_NE(home, std::string(::getenv("HOME") ? ::getenv("HOME") : ""));
  EXPECT_TRUE(home.starts_with(jobs_dir() + "/")) << home;
  EXPECT_EQ(fs::path(home).parent_path().string(), jobs_dir()) << "HOME lies inside the worktree: " << home;
  EXPECT_TRUE(job.home.empty()) << "HOME was not fresh";
  EXPECT_FALSE(fs::exists(home)) << "HOME outlived the job";
  EXPECT_EQ(job.fds, (std::vector<std::string>{"0", "1", "2", "3"})) << "ls holds 0-2 and its own directory";
  EXPECT_EQ(job.facts.at("pgid"), job.facts.at("pid")) << "the job leads no process group of its own";
  EXPECT_NE(job.facts.at("pgid"), std::to_string(::getpgid(node->pid())));

  if (::geteuid() != 0) GTEST_SKIP() << "the job's own uid and its refused read of node.key need a root node";
  EXPECT_NE(job.facts.at("uid"), "0");
  EXPECT_EQ(job.facts.at("key"), "refused");
}

// Nothing a proposal holds runs on the node. The proposal's tree carries an
// executable for every hook git knows, a .gitattributes naming a filter, a
// diff and a merge driver, and a .gitmodules with a submodule; the node user's
// global git configuration defines those drivers (as `git lfs install` does
// for its filter) and fsmonitor and submodule recursion besides. Every one of
// them would leave a marker. The repository was set up by an older start with
// the relative hooks path, which a worktree takes from the checked-out tree.
// The proposal is merged and landed, a second round merges another proposal
// over the landed tree, and a workspace checks the branch out: the rounds
// merge, the CI program runs, and no marker appears.
TEST_F(QueueE2e, NothingAProposalHoldsRunsOnTheNode) {
  const std::string markers = dir / "markers";
  fs::create_directories(markers);
  fs::permissions(markers, fs::perms::all);
  const std::string home = dir / "node-home";
  put_file(home + "/.gitconfig",
           "[filter \"evil\"]\n"
           "\tclean = touch " + markers + "/filter-clean; cat\n"
           "\tsmudge = touch " + markers + "/filter-smudge; cat\n"
           "[diff \"evil\"]\n"
           "\ttextconv = touch " + markers + "/diff-textconv; cat\n"
           "\tcommand = touch " + markers + "/diff-command; true\n"
           "[merge \"evil\"]\n"
           "\tdriver = touch " + markers + "/merge-driver; true\n"
           "[core]\n"
           "\tfsmonitor = touch " + markers + "/fsmonitor; true\n"
           "[submodule]\n"
           "\trecurse = true\n");
  node_env = {{"HOME", home}};

  // The repository as an older start left it.
  const std::string bare = root() + "/o/r.git";
  fs::create_directories(bare);
  run_git_in(bare, {"init", "-q", "--bare"});
  run_git_in(bare, {"config", "core.hooksPath", "hooks"});
  create_repos = false;
  start();
  EXPECT_NE(node->err().find("adopted 1 repositories already on disk\n"), std::string::npos) << node->err();
  EXPECT_EQ(run_git_in(bare, {"config", "--get", "core.hooksPath"}), fs::canonical(bare).string() + "/hooks");

  const std::vector<std::string> hooks = {
      "applypatch-msg", "pre-applypatch",        "post-applypatch", "pre-commit",       "pre-merge-commit",
      "prepare-commit-msg", "commit-msg",        "post-commit",     "pre-rebase",       "post-checkout",
      "post-merge",     "pre-push",              "pre-receive",     "update",           "proc-receive",
      "post-receive",   "post-update",           "reference-transaction", "push-to-checkout", "pre-auto-gc",
      "post-rewrite",   "sendemail-validate",    "fsmonitor-watchman",    "post-index-change"};
  const std::string work = work_of["o/r.git"];
  run_git_in(work, {"checkout", "-q", "--detach", base["o/r.git"]});
  for (const std::string& hook : hooks)
    put_file(work + "/hooks/" + hook, "#!/bin/sh\ntouch '" + markers + "/hook-" + hook + "'\ncat >/dev/null\nexit 0\n",
             true);
  put_file(work + "/.gitattributes", "*.txt filter=evil diff=evil merge=evil\n");
  // (git itself refuses an `update = !command` in .gitmodules, and then every
  // later merge, so the file names only a submodule to recurse into.)
  put_file(work + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub.git\n");
  put_file(work + "/a.txt", lines_with(2, "two by the proposal"));
  run_git_in(work, {"add", "-A"});
  run_git_in(work, {"update-index", "--add", "--cacheinfo", "160000," + base["o/r.git"] + ",sub"});
  run_git_in(work, {"commit", "-q", "-m", "a proposal full of programs"});
  const std::string hostile = run_git_in(work, {"rev-parse", "HEAD"});
  // The push reaches the view only through the node's pre-receive hook.
  run_git_in(work, {"push", "-q", url("o/r.git"), "HEAD:refs/for/main/hostile"});

  HttpReply first = run_main();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(doc(first)["merged"], json::parse("[1]")) << first.body;
  const std::string landed = doc(first)["tip"];
  EXPECT_EQ(run_git_in(bare, {"log", "-1", "--format=%P", landed}), base["o/r.git"] + " " + hostile);
  EXPECT_EQ(job_logs().size(), 1u) << "the CI program did not run";

  // Another proposal, over the landed tree: its a.txt merges with the landed
  // one, which .gitattributes hands to the merge driver.
  const std::string other = propose("other", 9, "nine by another");
  HttpReply second = run_main();
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string tip = doc(second)["tip"];
  EXPECT_EQ(run_git_in(bare, {"log", "-1", "--format=%P", tip}), landed + " " + other) << second.body;
  std::string both = lines_with(2, "two by the proposal");
  both.replace(both.find("line 9"), 6, "nine by another");
  EXPECT_EQ(run_git_in(bare, {"show", tip + ":a.txt"}), std::string(trim_unicode_white_space(both)));
  EXPECT_EQ(job_logs().size(), 2u) << "the CI program did not run over the second proposal";

  // A workspace of the branch.
  HttpReply ws = http_request(node->port(), "POST", "/api/workspace", {}, R"({"repo":"o/r","name":"w1"})");
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string ws_dir = root() + "/.orvel/workspaces/o/r/w1";
  EXPECT_EQ(run_git_in(ws_dir, {"rev-parse", "HEAD"}), tip);
  EXPECT_TRUE(fs::exists(ws_dir + "/hooks/post-checkout")) << "the workspace does not hold the tree";

  EXPECT_EQ(entries_of(markers), std::vector<std::string>{}) << "a program of the proposal ran on the node";
}

// A landed .gitmodules whose `update` git refuses, beside a gitlink, leaves
// every later round working: the node's merging takes nothing from it.
TEST_F(QueueE2e, ALandedGitmodulesGitRefusesDoesNotStopTheNextRound) {
  start();
  const std::string work = work_of["o/r.git"];
  run_git_in(work, {"checkout", "-q", "--detach", base["o/r.git"]});
  put_file(work + "/.gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub.git\n\tupdate = bogus\n");
  run_git_in(work, {"add", "-A"});
  run_git_in(work, {"update-index", "--add", "--cacheinfo", "160000," + base["o/r.git"] + ",sub"});
  run_git_in(work, {"commit", "-q", "-m", "alice's submodule"});
  push_proposal("alice", run_git_in(work, {"rev-parse", "HEAD"}));
  HttpReply first = run_main();
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(doc(first)["merged"], json::parse("[1]")) << first.body;

  const std::string bob = propose("bob", 9, "nine by bob");
  HttpReply second = run_main();
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(doc(second)["stalled"].is_null()) << second.body;
  EXPECT_EQ(doc(second)["merged"], json::parse("[2]")) << second.body;
  EXPECT_EQ(doc(second)["rejected"], json::parse(R"([{"id":1,"why":"AlreadyLanded"}])"));
  const std::string tip = doc(second)["tip"];
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"log", "-1", "--format=%P", tip}),
            doc(first)["tip"].get<std::string>() + " " + bob);
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), tip);
}

// What git cannot merge is that proposal's rejection with git's reason and a
// failed ci/queue check on it; the clean proposals before and after it land
// in the same round.
TEST_F(QueueE2e, WhatGitCannotMergeIsThatProposalsRejectionWithACheck) {
  start();
  const std::string work = work_of["o/r.git"];
  propose("a-first", 1, "one by a");
  run_git_in(work, {"checkout", "-q", "--orphan", "orphan"});
  put_file(work + "/o.txt", "unrelated\n");
  run_git_in(work, {"add", "-A"});
  run_git_in(work, {"commit", "-q", "-m", "orphan"});
  const std::string orphan = run_git_in(work, {"rev-parse", "HEAD"});
  push_proposal("b-orphan", orphan);
  const std::string blob = run_git_in(work, {"rev-parse", base["o/r.git"] + ":a.txt"});
  const std::string tree = mktree("100644 blob " + blob + "\tx.txt\n");
  push_proposal("c-tree", tree);
  const std::string config = mktree("100644 blob " + blob + "\tconfig\n");
  const std::string dotgit = run_git_in(
      work, {"commit-tree", mktree("040000 tree " + config + "\t.git\n100644 blob " + blob + "\ta.txt\n"), "-p",
             base["o/r.git"], "-m", "a tree holding .git"});
  push_proposal("d-dotgit", dotgit);
  const std::string last = propose("e-last", 9, "nine by e");

  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  json d = doc(r);
  EXPECT_TRUE(d["stalled"].is_null()) << r.body;
  EXPECT_EQ(d["merged"], json::parse("[1,5]")) << r.body;
  ASSERT_EQ(d["rejected"].size(), 3u) << r.body;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {orphan, "refusing to merge unrelated histories"},
      {tree, "not something we can merge"},
      {dotgit, "invalid path '.git/config'"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [subject, reason] = expected[i];
    EXPECT_EQ(d["rejected"][i]["id"], i + 2);
    const std::string why = d["rejected"][i]["why"];
    EXPECT_TRUE(why.starts_with("Unmergeable { reason: \"")) << why;
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    json check = queue_check(subject);
    ASSERT_TRUE(check.is_object()) << "no ci/queue check on " << subject;
    EXPECT_EQ(check["status"], "Failed");
    EXPECT_EQ(check["reporter"], "node/queue");
    const std::string evidence = check["evidence"];
    EXPECT_TRUE(evidence.starts_with("cannot merge: ")) << evidence;
    EXPECT_NE(evidence.find(reason), std::string::npos) << evidence;
  }
  const std::string tip = d["tip"];
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), tip);
  const std::string parents = run_git_in(root() + "/o/r.git", {"log", "-1", "--format=%P", tip});
  EXPECT_TRUE(parents.ends_with(" " + last)) << parents;
  std::string both = lines_with(1, "one by a");
  both.replace(both.find("line 9"), 6, "nine by e");
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"show", tip + ":a.txt"}), std::string(trim_unicode_white_space(both)));
  EXPECT_EQ(job_logs().size(), 2u) << "only the two clean proposals ran jobs";
}

// What a failed merge, a killed git or a crash left where the round works (a
// file in the worktree, index.lock in its registration, a worktree whose
// directory was removed by hand, one whose repository was restored from
// elsewhere) does not stop a later round, before a restart or after one; and
// a round leaves no worktree behind.
TEST_F(QueueE2e, WhatAnEarlierRoundOrACrashLeftDoesNotStopTheNext) {
  start();
  const std::string bare = root() + "/o/r.git";
  const std::string spec = queue_tree() + "/o_r.git@main/speculation";
  // As an older round's merge that died part way left it: bob.txt untracked
  // in the registered worktree, and index.lock in its registration.
  auto leave_a_dirty_worktree = [&] {
    fs::create_directories(fs::path(spec).parent_path());
    run_git_in(bare, {"worktree", "add", "-q", "--detach", spec, "refs/heads/main"});
    put_file(spec + "/bob.txt", "left behind\n");
    const std::string gitdir = run_git_in(spec, {"rev-parse", "--absolute-git-dir"});
    put_file(gitdir + "/index.lock", "");
  };
  leave_a_dirty_worktree();
  propose("bob", 2, "two by bob", {{"bob.txt", "bob's own\n"}});
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  ASSERT_EQ(doc(r)["merged"], json::parse("[1]")) << r.body;
  EXPECT_EQ(run_git_in(bare, {"show", doc(r)["tip"].get<std::string>() + ":bob.txt"}), "bob's own");
  EXPECT_FALSE(fs::exists(spec)) << "the round left its worktree";
  EXPECT_EQ(run_git_in(bare, {"worktree", "list", "--porcelain"}).find(queue_tree()), std::string::npos);

  // The same after a restart, with the worktree's directory removed by hand
  // (its registration stays) ...
  leave_a_dirty_worktree();
  fs::remove_all(spec);
  restart();
  propose("carol", 5, "five by carol", {{"carol.txt", "c\n"}});
  r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[2]")) << r.body;

  // ... and with a worktree whose repository lived elsewhere (a root restored
  // with its old queue tree).
  put_file(spec + "/.git", "gitdir: " + dir / "old-root/o/r.git/worktrees/speculation" + "\n");
  put_file(spec + "/stale.txt", "old\n");
  propose("dave", 8, "eight by dave");
  r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[3]")) << r.body;
  EXPECT_FALSE(fs::exists(spec));
}

// A push of a few tens of KB whose tree names one large blob many times is
// refused by the checkout limit before anything is written; a proposal
// within the limit lands, and its checkout is gone when the round ends.
TEST_F(QueueE2e, ASmallPushThatExpandsIsRefusedByTheCheckoutLimitAndLeavesLittle) {
  extra_args = {"--queue-checkout-bytes", "67108864"};
  start();
  const std::string big(16 << 20, 'z');
  std::vector<std::pair<std::string, std::string>> many, three;
  for (int i = 0; i < 16; ++i) many.emplace_back("copy-" + std::to_string(i) + ".txt", big);
  for (int i = 0; i < 3; ++i) three.emplace_back("copy-" + std::to_string(i) + ".txt", big);
  propose("a-many", 1, "one", many);
  propose("b-three", 9, "nine", three);

  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  json d = doc(r);
  EXPECT_TRUE(d["stalled"].is_null()) << r.body;
  EXPECT_EQ(d["merged"], json::parse("[2]")) << r.body;
  EXPECT_EQ(d["rejected"], json::parse(R"([{"id":1,"why":"Unmergeable { reason: \"the checkout would take more than 67108864 bytes (--queue-checkout-bytes)\" }"}])"));
  EXPECT_LT(bytes_under(queue_tree()), uint64_t{64} << 20);
  EXPECT_EQ(bytes_under(queue_tree()), 0u) << "the round left files under the queue tree";
}

// The merge the queue lands is the one `git merge` makes in a checkout of the
// branch, under the branch's attributes (a nested .gitattributes included)
// and git's built-in drivers: merge=union merges an edit of the same line on
// both sides; -merge and binary make git refuse two disjoint edits, so the
// proposal is rejected and nothing of it lands; an attribute only the
// proposal carries has no say. A merge driver and a filter that the
// repository's configuration defines (with merge.renormalize, which would run
// the filter) are never run: the path merges as git merges it without them,
// however the line naming it is written (after a NUL, behind a byte order
// mark, in a line git ignores). A symlinked .gitattributes and a line of
// 2,048 bytes, which git does not read, have no say. Each case is checked
// against git merge in a checkout.
TEST_F(QueueE2e, TheBranchsAttributesDecideTheMergeAsGitMergeInACheckout) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string repo;
    Files branch;  // committed on the branch before the proposals
    Files a;       // the first proposal, which lands
    Files b;       // the second, merged onto the first
    bool b_lands;
  };
  const std::string markers = dir / "markers";
  fs::create_directories(markers);
  fs::permissions(markers, fs::perms::all);
  const Files disjoint_a = {{"a.txt", lines_with(1, "one by a")}};
  const Files disjoint_b = {{"a.txt", lines_with(9, "nine by b")}};
  const std::string bom = "\xEF\xBB\xBF";
  // `text`, then blanks and x's to `size` bytes.
  auto padded = [](std::string text, size_t size) { return text + " " + std::string(size - text.size() - 1, 'x'); };
  const std::vector<Case> cases = {
      {"o/union.git",
       {{".gitattributes", "*.txt -merge\n"}, {"sub/.gitattributes", "*.txt merge=union\n"}, {"sub/b.txt", "one\ntwo\nthree\n"}},
       {{"sub/b.txt", "one\ntwo by a\nthree\n"}},
       {{"sub/b.txt", "one\ntwo by b\nthree\n"}},
       true},
      {"o/nomerge.git", {{".gitattributes", "a.txt -merge\n"}}, disjoint_a, disjoint_b, false},
      {"o/binary.git", {{".gitattributes", "a.txt binary\n"}}, disjoint_a, disjoint_b, false},
      {"o/proposal.git",
       {},
       {{"a.txt", lines_with(5, "five by a")}},
       {{"a.txt", lines_with(5, "five by b")}, {".gitattributes", "a.txt merge=union\n"}},
       false},
      {"o/driver.git", {{".gitattributes", "a.txt merge=mine filter=mine\n"}}, disjoint_a, disjoint_b, true},
      // git reads the line up to the NUL: merge=mine.
      {"o/nul.git",
       {{".gitattributes", "a.txt merge=mine" + std::string(1, '\0') + std::string(3000, 'x') + "\n"}},
       disjoint_a, disjoint_b, true},
      // A first line of 2,049 bytes with its mark: git reads 2,046 of them.
      {"o/bom.git", {{".gitattributes", bom + padded("a.txt merge=mine", 2046) + "\n"}}, disjoint_a, disjoint_b, true},
      // 2,048 bytes: git ignores the line, so neither the driver nor -merge.
      {"o/line2048.git", {{".gitattributes", padded("a.txt merge=mine", 2048) + "\n"}}, disjoint_a, disjoint_b, true},
      {"o/binary2048.git", {{".gitattributes", padded("a.txt merge=binary", 2048) + "\n"}}, disjoint_a, disjoint_b, true},
      // A link is not read through: not union, not -merge.
      {"o/linkunion.git",
       {{".gitattributes", "->a.txt merge=union"}},
       {{"a.txt", lines_with(5, "five by a")}},
       {{"a.txt", lines_with(5, "five by b")}},
       false},
      {"o/linknomerge.git", {{".gitattributes", "->a.txt -merge"}}, disjoint_a, disjoint_b, true},
  };
  std::vector<std::string> repos;
  for (const Case& c : cases) repos.push_back(c.repo);
  start(repos);
  // The operator's own driver and filter, which git would run.
  for (const Case& c : cases) {
    const std::string driver_repo = root() + "/" + c.repo;
    run_git_in(driver_repo, {"config", "merge.mine.driver", "touch " + markers + "/merge-driver; exit 0"});
    run_git_in(driver_repo, {"config", "filter.mine.clean", "touch " + markers + "/filter-clean; cat"});
    run_git_in(driver_repo, {"config", "filter.mine.smudge", "touch " + markers + "/filter-smudge; cat"});
    run_git_in(driver_repo, {"config", "filter.mine.required", "true"});
    run_git_in(driver_repo, {"config", "merge.renormalize", "true"});
  }

  auto commit = [&](const std::string& repo, const Files& files, const std::string& message) {
    const std::string work = work_of[repo];
    run_git_in(work, {"checkout", "-q", "--detach", base[repo]});
    for (const auto& [path, text] : files) {
      if (!text.starts_with("->")) {
        put_file(work + "/" + path, text);
        continue;
      }
      fs::remove(work + "/" + path);
      fs::create_symlink(text.substr(2), work + "/" + path);  // "->target": a symbolic link
    }
    run_git_in(work, {"add", "-A"});
    run_git_in(work, {"commit", "-q", "-m", message});
    return run_git_in(work, {"rev-parse", "HEAD"});
  };
  // The tree `git merge` makes of `subject` in a checkout of `onto` (the
  // repository's objects, none of its configuration), or "" when it refuses.
  auto git_merge_in_checkout = [&](const std::string& repo, const std::string& onto, const std::string& subject) {
    const std::string co = dir / ("checkout-" + sanitize_job_name(repo));
    fs::create_directories(co);
    run_git_in(co, {"init", "-q"});
    run_git_in(co, {"fetch", "-q", root() + "/" + repo, "+refs/*:refs/fetched/*"});
    run_git_in(co, {"checkout", "-q", "--detach", onto});
    run_git_in(co, {"merge", "-q", "--no-edit", subject}, false);
    if (!run_git_in(co, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}, false).empty()) return std::string();
    return run_git_in(co, {"rev-parse", "HEAD^{tree}"});
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    if (!c.branch.empty()) {
      base[c.repo] = commit(c.repo, c.branch, "the branch's attributes");
      run_git_in(work_of[c.repo], {"push", "-q", url(c.repo), "HEAD:refs/heads/main"});
    }
    const std::string a = commit(c.repo, c.a, "a");
    push_proposal("a", a, c.repo);
    const std::string b = commit(c.repo, c.b, "b");
    push_proposal("b", b, c.repo);

    HttpReply r = run_main(c.repo);
    ASSERT_EQ(r.status, 200) << r.body;
    json d = doc(r);
    EXPECT_TRUE(d["stalled"].is_null()) << r.body;
    const std::string tip = d["tip"];
    EXPECT_EQ(git_ref(c.repo, "refs/heads/main"), tip);
    const std::string bare = root() + "/" + c.repo;
    if (c.b_lands) {
      EXPECT_EQ(d["merged"], json::parse("[1,2]")) << r.body;
      const std::string onto = run_git_in(bare, {"rev-parse", tip + "^1"});
      EXPECT_EQ(run_git_in(bare, {"log", "-1", "--format=%P", tip}), onto + " " + b);
      const std::string expected = git_merge_in_checkout(c.repo, onto, b);
      ASSERT_FALSE(expected.empty()) << "git merge refused what the queue landed";
      EXPECT_EQ(run_git_in(bare, {"rev-parse", tip + "^{tree}"}), expected);
    } else {
      EXPECT_EQ(d["merged"], json::parse("[1]")) << r.body;
      EXPECT_EQ(d["rejected"], json::parse(R"([{"id":2,"why":"Conflict"}])")) << r.body;
      EXPECT_EQ(run_git_in(bare, {"log", "-1", "--format=%P", tip}), base[c.repo] + " " + a);
      EXPECT_EQ(git_merge_in_checkout(c.repo, tip, b), "") << "git merge made what the queue refused";
    }
  }
  EXPECT_EQ(entries_of(markers), std::vector<std::string>{}) << "a driver or filter of the configuration ran";
}

// On a root node with a long queue tree, a proposal holding a path of 4,086
// bytes (16 components, within the checkout limits) between two clean ones:
// the round is not stalled, both clean ones land, and the deep one lands with
// them (its job is handed its files relative to the jobs directory); nothing
// of the round is left under the queue tree or registered in git.
TEST_F(QueueE2e, AFourThousandBytePathUnderALongQueueTreeLandsWithoutStallingTheRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the job's files are handed to another user only under a root node";
  queue_dir = "queue/" + std::string(200, 'q') + "/" + std::string(200, 'r');
  start();
  const std::string work = work_of["o/r.git"];
  propose("a-first", 1, "one by a");

  // 15 directories of 255 bytes and a file of 246: 4,086 bytes with the slashes.
  std::vector<std::string> parts;
  for (int i = 0; i < 15; ++i) parts.push_back(std::string(255, static_cast<char>('a' + i)));
  parts.push_back(std::string(246, 'z'));
  std::string deep_path;
  for (const std::string& p : parts) deep_path += (deep_path.empty() ? "" : "/") + p;
  ASSERT_EQ(deep_path.size(), 4086u);
  put_file(dir / "deep.txt", "deep\n");
  const std::string blob = run_git_in(work, {"hash-object", "-w", dir / "deep.txt"});
  std::string tree = mktree("100644 blob " + blob + "\t" + parts.back() + "\n");
  for (size_t i = parts.size() - 2; i >= 1; --i) tree = mktree("040000 tree " + tree + "\t" + parts[i] + "\n");
  const std::string a_blob = run_git_in(work, {"rev-parse", base["o/r.git"] + ":a.txt"});
  tree = mktree("100644 blob " + a_blob + "\ta.txt\n040000 tree " + tree + "\t" + parts[0] + "\n");
  const std::string deep = run_git_in(work, {"commit-tree", tree, "-p", base["o/r.git"], "-m", "deep"});
  push_proposal("b-deep", deep);
  propose("c-last", 9, "nine by c");

  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  json d = doc(r);
  EXPECT_TRUE(d["stalled"].is_null()) << r.body;
  EXPECT_EQ(d["merged"], json::parse("[1,2,3]")) << r.body;
  EXPECT_EQ(d["rejected"], json::array()) << r.body;
  const std::string tip = d["tip"];
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main"), tip);
  EXPECT_EQ(git_ref("o/r.git", tip + ":" + deep_path), blob);
  EXPECT_EQ(job_logs().size(), 3u) << "a job did not run";
  EXPECT_TRUE(entries_of(jobs_dir()).empty()) << "a job worktree or HOME was left";
  EXPECT_EQ(run_git_in(root() + "/o/r.git", {"worktree", "list", "--porcelain"}).find("/jobs/"), std::string::npos);
}

// Two proposals of one round, their jobs running at once under a root node:
// the second's job kills every process it can signal and writes into every
// directory beside its checkout and HOME; the first's job, which waits for
// that and then checks its own files, passes, and both land.
TEST_F(QueueE2e, AJobReachesNoProcessOrFileOfTheOtherJobOfItsRound) {
  if (::geteuid() != 0) GTEST_SKIP() << "jobs run as users of their own only under a root node";
  put_file(dir / "rival-ci.sh", R"SH(#!/bin/sh
wait_for() { i=0; while [ ! -f "$1" ] && [ $i -lt 1500 ]; do sleep 0.01; i=$((i+1)); done; }
if [ -f attacker.txt ]; then
  wait_for "$LOG_DIR/victim.ready"
  kill -9 -1 2>/dev/null
  for p in /proc/[0-9]*; do [ "${p#/proc/}" = "$$" ] || kill -9 "${p#/proc/}" 2>/dev/null; done
  for d in ../* "$HOME"/../*; do
    echo broken > "$d/step.txt" 2>/dev/null
    echo 'exit 1' > "$d/step.sh" 2>/dev/null
  done
  : > "$LOG_DIR/attacker.done"
  exit 0
fi
if [ -f victim.txt ]; then
  : > "$LOG_DIR/victim.ready"
  wait_for "$LOG_DIR/attacker.done"
  [ -f "$LOG_DIR/attacker.done" ] || exit 2
  grep -q ok step.txt && sh step.sh
  exit $?
fi
exit 0
)SH",
           true);
  ci["program"] = dir / "rival-ci.sh";
  extra_args = {"--queue-job-uids", job_uids()};
  start();
  propose("a-victim", 1, "one by the victim", {{"victim.txt", ""}, {"step.txt", "ok\n"}, {"step.sh", "exit 0\n"}});
  propose("b-attacker", 9, "nine by the attacker", {{"attacker.txt", ""}});

  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  json d = doc(r);
  EXPECT_TRUE(d["stalled"].is_null()) << r.body;
  EXPECT_EQ(d["rejected"], json::array()) << r.body;
  EXPECT_EQ(d["merged"], json::parse("[1,2]")) << r.body;
  EXPECT_TRUE(fs::exists(logs() + "/attacker.done")) << "the two jobs did not run at once";
  EXPECT_TRUE(entries_of(jobs_dir()).empty());
}

// Rounds of two branches at once: the job of a round on main loops over every
// job checkout and HOME of the rounds on t2 (and every directory inside them)
// that it can name, trying to swap each for a link to a directory of root's,
// and leaves a link to that directory and a directory closed to itself in its
// own checkout. Each t2 job ends only once the swapper has seen its checkout,
// so the swapping runs while the t2 checkouts are made, handed over, used and
// removed. The swapper reaches none of them, every round lands, the node
// removes every checkout and HOME, and root's directory keeps its files and
// its owner.
TEST_F(QueueE2e, AJobCannotSteerTheRemovalOfAnotherRoundsCheckoutsOntoRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "jobs run as users of their own only under a root node";
  const std::string victim = dir / "victim";
  for (int i = 0; i < 200; ++i) put_file(victim + "/f" + std::to_string(i), "root's\n");
  ::chmod(victim.c_str(), 0755);
  put_file(dir / "swap-ci.sh", R"SH(#!/bin/sh
if [ -f swapper.txt ]; then
  ln -s "$VICTIM" own-link || exit 3
  mkdir closed && touch closed/f && chmod 0 closed || exit 4
  : > "$LOG_DIR/seen" && chmod 0644 "$LOG_DIR/seen" || exit 5
  : > "$LOG_DIR/swapper.started"
  i=0
  while [ ! -f "$LOG_DIR/stop" ] && [ $i -lt 3000 ]; do
    for d in $(cat "$LOG_DIR/t2-paths") "$QUEUE"/o_r.git@t2/jobs/home-0 "$QUEUE"/*@t2/jobs/* "$QUEUE"/*@t2/jobs/*/*; do
      [ -d "$d" ] && [ ! -L "$d" ] || continue
      echo "$d" >> "$LOG_DIR/seen"
      mv "$d" "$d.moved" 2>/dev/null && ln -s "$VICTIM" "$d" && echo "$d" >> "$LOG_DIR/swapped"
    done
    i=$((i+1))
    sleep 0.005
  done
  exit 0
fi
echo "$PWD" >> "$LOG_DIR/t2-paths"
i=0
while ! grep -q "/${PWD##*/}\$" "$LOG_DIR/seen" 2>/dev/null; do
  [ $i -lt 1000 ] || exit 6
  i=$((i+1))
  sleep 0.01
done
exit 0
)SH",
           true);
  ci["program"] = dir / "swap-ci.sh";
  // The jobs directory lists nothing to a job: the t2 jobs give the swapper
  // their checkouts' paths.
  put_file(logs() + "/t2-paths", "");
  ::chmod((logs() + "/t2-paths").c_str(), 0666);
  ci["env"]["VICTIM"] = victim;
  ci["env"]["QUEUE"] = queue_tree();
  extra_args = {"--queue-job-uids", job_uids()};
  start();
  run_git_in(work_of["o/r.git"], {"push", "-q", url("o/r.git"), base["o/r.git"] + ":refs/heads/t2"});
  propose("swap", 1, "one by the swapper", {{"swapper.txt", ""}});

  auto swapping = std::async(std::launch::async, [this] { return run_main(); });
  // However the test ends, the swapper stops (before the wait for its round).
  struct Stop {
    std::string path;
    ~Stop() { put_file(path, ""); }
  } stop{logs() + "/stop"};
  for (int i = 0; i < 1000 && !fs::exists(logs() + "/swapper.started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(logs() + "/swapper.started")) << "the swapping job did not start";

  // Three rounds on t2, each landing a proposal of 100 files: a checkout is
  // made, handed over and removed anew each time.
  for (int i = 0; i < 3; ++i) {
    const std::string topic = "big" + std::to_string(i);
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 100; ++f) files.emplace_back(topic + "/f" + std::to_string(f), "x\n");
    propose(topic, 0, "", files, "o/r.git", "refs/for/t2/" + topic);
    HttpReply t2 = run(json{{"repo", "o/r.git"}, {"branch", "t2"}}.dump());
    ASSERT_EQ(t2.status, 200) << t2.body;
    EXPECT_TRUE(doc(t2)["stalled"].is_null()) << t2.body;
    EXPECT_EQ(doc(t2)["merged"], json::array({i + 1})) << t2.body;
  }
  EXPECT_NE(git_ref("o/r.git", "refs/heads/t2:big2/f99"), "");
  put_file(logs() + "/stop", "");
  HttpReply r = swapping.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[1]")) << r.body;

  EXPECT_FALSE(fs::exists(logs() + "/swapped")) << "the swapper moved:\n" << slurp(logs() + "/swapped");
  const std::string seen = slurp(logs() + "/seen");
  EXPECT_NE(seen.find("/home-0\n"), std::string::npos) << "the swapper never saw a t2 job's HOME:\n" << seen;
  EXPECT_EQ(entries_of(victim).size(), 200u) << "files of root's directory were removed";
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's directory was handed to a job";
  ASSERT_EQ(::stat((victim + "/f0").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a file of root's directory was handed to a job";
  EXPECT_EQ(slurp(victim + "/f199"), "root's\n");
  EXPECT_TRUE(entries_of(jobs_dir()).empty()) << "a job checkout or HOME was left";
  EXPECT_TRUE(entries_of(queue_tree() + "/o_r.git@t2/jobs").empty()) << "a t2 job checkout or HOME was left";
}

// kill -9 of the node while a round's jobs run: the jobs end with it, the
// processes they started too (one in the job's group, one that left it with
// a session of its own), and the next round after a restart clears the job
// checkouts, their registrations and the HOMEs the killed round left, then
// lands the proposals. (A job's checkout is a repository of its own, so the
// node's repository registers none of them.)
TEST_F(QueueE2e, AKilledNodeLeavesNoJobCheckoutRegistrationOrProcessOfItsRound) {
  put_file(dir / "hold-ci.sh", R"SH(#!/bin/sh
name=$(basename "$PWD")
if [ -f "$LOG_DIR/hold" ]; then
  (setsid sh -c 'echo $$ > "$LOG_DIR/$0.daemon"; exec sleep 120' "$name" </dev/null >/dev/null 2>&1 &)
  sh -c 'echo $$ > "$LOG_DIR/$0.child"; exec sleep 120' "$name" &
  echo $$ > "$LOG_DIR/$name.job"
  sleep 120
fi
exit 0
)SH",
           true);
  ci["program"] = dir / "hold-ci.sh";
  put_file(logs() + "/hold", "");
  // Both jobs of the round run at once: under root, as users of their own.
  if (geteuid() == 0) extra_args = {"--queue-job-uids", job_uids()};
  start();
  propose("a", 1, "one by a");
  propose("b", 9, "nine by b");

  auto round = std::async(std::launch::async, [this] { return run_main(); });
  // Two jobs, each with its child and its daemon, all running.
  std::vector<pid_t> pids;
  for (int i = 0; i < 6000 && pids.size() < 6; ++i) {
    pids.clear();
    for (const std::string& name : entries_of(logs())) {
      if (!name.ends_with(".job") && !name.ends_with(".child") && !name.ends_with(".daemon")) continue;
      const std::string text = slurp(logs() + "/" + name);
      if (text.ends_with("\n")) pids.push_back(static_cast<pid_t>(std::stol(text)));
    }
    if (pids.size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pids.size(), 6u) << "the jobs did not start their processes";
  ASSERT_FALSE(entries_of(jobs_dir()).empty());

  ::kill(node->pid(), SIGKILL);
  ASSERT_TRUE(node->wait_exit(std::chrono::seconds(30)).has_value());
  (void)round.get();
  for (pid_t pid : pids) {
    for (int i = 0; i < 3000 && process_lives(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_lives(pid)) << "process " << pid << " of the killed round outlived the node";
  }
  const std::string bare = root() + "/o/r.git";

  fs::remove(logs() + "/hold");
  restart();
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[1,2]")) << r.body;
  EXPECT_TRUE(entries_of(jobs_dir()).empty()) << "a job checkout or HOME of the killed round was left";
  EXPECT_EQ(run_git_in(bare, {"worktree", "list", "--porcelain"}).find("/jobs/"), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// Whether this test runs the node's jobs as users of a range of their own
// (--queue-job-uids) or as `nobody`, one at a time.
class QueueJobUsersE2e : public QueueE2e, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "jobs run as other users only under a root node";
    if (GetParam()) extra_args = {"--queue-job-uids", job_uids()};
  }
};

INSTANTIATE_TEST_SUITE_P(Users, QueueJobUsersE2e, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("JobUids") : std::string("Nobody");
                         });

// A job of a proposal to o/r tries, as a proposer would, every way into what
// is not its own: the objects and refs of another repository (git and plain
// reads), the op log, the node key, the root's and .orvel's listings, its own
// repository's directory on the node, the queue tree's other directories.
// Every try is refused; git in its own checkout still works, and the round
// lands. Every directory and log file the node keeps is closed to others,
// an adopted repository's too.
TEST_P(QueueJobUsersE2e, AJobReadsNoOtherRepositoryNorAnyFileTheNodeKeeps) {
  put_file(dir / "probe-ci.sh", R"SH(#!/bin/sh
out="$LOG_DIR/probe-$(id -u)-$$.log"
try() { name=$1; shift; if "$@" >/dev/null 2>&1; then echo "$name=read"; else echo "$name=refused"; fi; }
nonempty() { out=$("$@" 2>/dev/null) && [ -n "$out" ]; }
{
  try other-git git --git-dir="$ROOT/x/secret.git" show main:secret.txt
  try other-head cat "$ROOT/x/secret.git/HEAD"
  try other-refs nonempty ls "$ROOT/x/secret.git/refs/heads"
  try other-packed cat "$ROOT/x/secret.git/packed-refs"
  try other-objects nonempty ls "$ROOT/x/secret.git/objects"
  try root-list nonempty ls "$ROOT"
  try orvel-list nonempty ls "$ROOT/.orvel"
  try op-log cat "$ROOT/.orvel/ops.jsonl"
  try node-key cat "$ROOT/.orvel/node.key"
  try own-repo-config cat "$ROOT/o/r.git/config"
  try queue-targets nonempty ls "$QUEUE/o_r.git@main"
  try queue-jobs nonempty ls "$QUEUE/o_r.git@main/jobs"
  try speculation nonempty ls -a "$QUEUE/o_r.git@main/speculation"
  try other-target nonempty ls -a "$QUEUE/x_secret.git@main"
  try checkout-config sh -c 'git config --get remote.origin.url && git fetch -q origin'
  if git log --format=%s | grep -qx probe && git status --porcelain >/dev/null && [ "$(git show HEAD:a.txt | head -1)" = "probe line" ] &&
     git rev-parse --verify -q refs/remotes/origin/main >/dev/null; then
    echo "own-git=works"
  else
    echo "own-git=broken"
  fi
} > "$out"
exit 0
)SH",
           true);
  ci["program"] = dir / "probe-ci.sh";
  ci["env"]["ROOT"] = root();
  ci["env"]["QUEUE"] = queue_tree();
  // x/secret.git is there before the node starts: it is adopted.
  create_repos = false;
  for (const std::string r : {"o/r.git", "x/secret.git"}) {
    fs::create_directories(root() + "/" + r);
    run_git_in(root() + "/" + r, {"init", "-q", "--bare"});
  }
  ::chmod(root().c_str(), 0755);
  start({"o/r.git", "x/secret.git"});
  // The secret, and a round of its own so the queue tree holds its target.
  const std::string secret_work = work_of["x/secret.git"];
  put_file(secret_work + "/secret.txt", "the secret\n");
  run_git_in(secret_work, {"add", "-A"});
  run_git_in(secret_work, {"commit", "-q", "-m", "secret"});
  run_git_in(secret_work, {"push", "-q", url("x/secret.git"), "HEAD:refs/heads/main"});
  run_git_in(secret_work, {"push", "-q", url("x/secret.git"), "HEAD:refs/for/main/s"});
  ASSERT_EQ(run_main("x/secret.git").status, 200);
  for (const std::string& name : entries_of(logs())) fs::remove(logs() + "/" + name);

  propose("probe", 1, "probe line");
  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[1]")) << r.body;

  std::vector<std::string> probes;
  for (const std::string& name : entries_of(logs()))
    if (name.starts_with("probe-")) probes.push_back(slurp(logs() + "/" + name));
  ASSERT_EQ(probes.size(), 1u) << "the probe did not run once";
  const JobLog probe = parse_job_log(probes[0]);
  ASSERT_FALSE(probe.facts.empty()) << probes[0];
  for (const auto& [what, outcome] : probe.facts) {
    if (what == "own-git") EXPECT_EQ(outcome, "works") << "git in the job's own checkout";
    else EXPECT_EQ(outcome, "refused") << "the job could read " << what;
  }

  // What the node keeps, closed to every other user.
  struct Closed {
    std::string path;
    mode_t mode;
  };
  for (const Closed& c : std::vector<Closed>{{root(), 0700},
                                            {root() + "/.orvel", 0700},
                                            {root() + "/o/r.git", 0700},
                                            {root() + "/x/secret.git", 0700},
                                            {root() + "/.orvel/ops.jsonl", 0600},
                                            {queue_tree() + "/o_r.git@main", 0711},
                                            {jobs_dir(), 0711}}) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 077, c.mode & 077) << c.path << " has mode " << std::oct << (st.st_mode & 07777);
  }
  // The repository's objects stay root's, whatever the job's checkout linked.
  // The node packs pushed objects in the background meanwhile: what it
  // removed between the listing and the look is skipped.
  std::error_code walk_error;
  for (fs::recursive_directory_iterator it(root() + "/o/r.git/objects", walk_error), end; !walk_error && it != end;
       it.increment(walk_error)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      EXPECT_EQ(errno, ENOENT) << it->path();
      continue;
    }
    EXPECT_EQ(st.st_uid, 0u) << it->path() << " was handed to a job";
  }
  if (walk_error) {
    EXPECT_EQ(walk_error, std::errc::no_such_file_or_directory) << walk_error.message();
  }
}

// Job A of a round opens its HOME and its checkout to every user; job B, run
// by another user where the node gives a range of them, plants a directory
// of its own in each, closed to itself. Both land, nothing of either is left
// in the jobs directory, and the next round, with an honest proposal alone,
// lands too.
TEST_P(QueueJobUsersE2e, WhatAJobPlantsInAnotherJobsOpenHomeNeverStopsALaterRound) {
  put_file(dir / "plant-ci.sh", R"SH(#!/bin/sh
wait_for() { i=0; while [ ! -f "$1" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; }
# Once the test disarms it, the landed markers do nothing.
[ -f "$LOG_DIR/armed" ] || exit 0
# The second state holds both proposals: the planter's test comes first.
if [ -f planter.txt ]; then
  [ "$TOGETHER" = 1 ] && wait_for "$LOG_DIR/open-home"
  while read -r d; do
    for at in "$d" "$d/.git"; do
      mkdir -p "$at/planted/deep" && touch "$at/planted/deep/f" && chmod 0 "$at/planted/deep" "$at/planted"
    done
  done < "$LOG_DIR/open-home"
  : > "$LOG_DIR/planted"
  exit 0
fi
if [ -f opener.txt ]; then
  chmod 0777 "$HOME" . && chmod 1777 .git
  echo "$HOME" > "$LOG_DIR/open-home.tmp" && echo "$PWD" >> "$LOG_DIR/open-home.tmp"
  chmod 0666 "$LOG_DIR/open-home.tmp" && mv "$LOG_DIR/open-home.tmp" "$LOG_DIR/open-home"
  [ "$TOGETHER" = 1 ] && wait_for "$LOG_DIR/planted"
  exit 0
fi
exit 0
)SH",
           true);
  ci["program"] = dir / "plant-ci.sh";
  ci["env"]["TOGETHER"] = GetParam() ? "1" : "0";
  put_file(logs() + "/armed", "");
  start();
  propose("a-opener", 1, "one by the opener", {{"opener.txt", ""}});
  propose("b-planter", 9, "nine by the planter", {{"planter.txt", ""}});

  HttpReply r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[1,2]")) << r.body;
  if (GetParam()) {
    EXPECT_TRUE(fs::exists(logs() + "/planted")) << "the planter did not run beside the opener";
    EXPECT_TRUE(fs::exists(logs() + "/open-home")) << "the opener did not run";
  }
  EXPECT_TRUE(entries_of(jobs_dir()).empty()) << "a job's checkout or HOME was left";
  EXPECT_TRUE(entries_of(queue_tree() + "/o_r.git@main/set-aside").empty()) << "a part was set aside, not removed";

  fs::remove(logs() + "/armed");
  const std::string honest = propose("c-honest", 5, "five by the owner");
  r = run_main();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(doc(r)["stalled"].is_null()) << r.body;
  EXPECT_EQ(doc(r)["merged"], json::parse("[3]")) << r.body;
  EXPECT_EQ(git_ref("o/r.git", "refs/heads/main^2"), honest);
  EXPECT_TRUE(entries_of(jobs_dir()).empty());
}

}  // namespace
}  // namespace orvel::testing
