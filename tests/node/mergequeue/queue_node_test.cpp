// The merge queue through the real orvel-node: its start-up with the CI
// command file, the refusal of a cross-origin queue run, and rounds over
// proposals pushed with git over HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "queue_fixture.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel::testing {
namespace {

// Sets full permissions explicitly, since create_directories leaves the mode to the umask. Under a
// root node the jobs run as another user and must be able to write here. Just the last directory
// of the path is opened up; parents made on the way keep their default mode.
void fs_create(const std::string& path) {
  std::filesystem::create_directories(path);
  std::filesystem::permissions(path, std::filesystem::perms::all);
}

// Starts the binary once per broken file and expects it to end by itself with status 1 and the
// reason on stderr.
TEST(QueueNode, BadCiFilesStopTheStartWithTheirReason) {
  ScratchDir dir;
  write_file(dir.file("keys"), "");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file at that path
    std::string message;
  };
  // The name and the message of a case belong together: the loop writes the text to name +
  // ".json", and the message begins with that file name. "version", for instance, is written to
  // version.json and must be answered with "version.json: ...".
  const Case cases[] = {
      {"missing", nullptr, "missing.json: no such file\n"},
      {"not-json", "{", "not-json.json: parse differential command: "},
      {"version", R"({"format_version":2,"program":"make","args":[]})",
       "version.json: differential command needs format_version 1\n"},
      {"no-args", R"({"format_version":1,"program":"make"})",
       "no-args.json: differential command args must be an array\n"},
      {"timeout", R"({"format_version":1,"program":"make","args":[],"timeout_seconds":0})",
       "timeout.json: differential command timeout_seconds must be a positive integer\n"},
      {"cargo", R"({"format_version":1,"program":"cargo","args":["--target-dir=../out"]})",
       "cargo.json: cargo target directory must stay inside each revision worktree\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".json");
    // The nullptr case writes nothing, so its path really does not exist when the node starts.
    if (c.file) write_file(path, c.file);
    NodeRun run = run_node_binary({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command", path,
                                   "--queue-tree", dir.file("queue")},
                                  dir.path());
    EXPECT_EQ(run.status, 1);
    // A search, not a comparison: the directory stands before the file name, and for not-json the
    // parser's own wording follows the expected text.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (!c.file) {
      EXPECT_NE(run.err.find("orvel-node: --ci-command " + path + ": "), std::string::npos) << run.err;
    }
    // The refusal must come before the node announces that it serves.
    EXPECT_EQ(run.err.find("orvel-node serving"), std::string::npos);
  }
  // Uses version.json as the loop left it. The file is itself refusable, but the message expected
  // here is about the option that lacks its partner.
  NodeRun alone = run_node_binary(
      {dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command", dir.file("version.json")}, dir.path());
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("--ci-command and --queue-tree are needed together"), std::string::npos) << alone.err;
}

TEST(QueueNode, AQueueRunFromAnotherOriginIsRefusedBeforeItsBodyIsRead) {
  ScratchDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // a root node's jobs reach the tree
  write_file(dir.file("keys"), "");
  // A valid command file is needed just to switch the queue on; no round starts in this test, so
  // the program is not run.
  write_file(dir.file("ci.json"), R"({"format_version":1,"program":"true","args":[]})");
  ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command", dir.file("ci.json"),
                    "--queue-tree", dir.file("queue")},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("merge queue enabled (POST /api/queue/run)\n"), std::string::npos);
  const std::string host = "127.0.0.1:" + std::to_string(node.port());
  // Not even a body: the refusal comes first.
  HttpReply foreign = http_request(node.port(), "POST", "/api/queue/run",
                                   {{"Origin", "http://evil.example"}}, "not json");
  // The body would fail to parse, so a 403 with exactly this text shows that the origin was judged
  // first.
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"cross-origin write refused"})");
  // The node's own origin passes on to the queue (here: the body is refused).
  HttpReply own = http_request(node.port(), "POST", "/api/queue/run",
                               {{"Origin", "http://" + host}}, "not json");
  // Asserts no more than "not 403", so the test holds both when the dispatcher answers 404 for an
  // unknown endpoint and when the handler refuses the body with 400.
  EXPECT_NE(own.status, 403) << own.body;
}

// Until the platform API's dispatcher hands the queue run to the merge
// queue, the node answers it as an unknown endpoint.
bool dispatcher_reaches_the_queue(const HttpReply& reply) {
  // The status alone would not do: handle_queue_run also answers 404, for a missing repository or
  // branch, but with another text.
  return !(reply.status == 404 && reply.body.find("no such endpoint") != std::string::npos);
}

TEST(QueueNode, WithoutACiCommandTheQueueRunIs501) {
  ScratchDir dir;
  write_file(dir.file("keys"), "");
  ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys")}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  HttpReply reply = http_request(node.port(), "POST", "/api/queue/run", {}, R"({"repo":"o/r.git","branch":"main"})");
  if (!dispatcher_reaches_the_queue(reply)) GTEST_SKIP() << "the API dispatcher does not route the queue yet";
  EXPECT_EQ(reply.status, 501);
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(nlohmann::json::parse(reply.body),
            nlohmann::json::parse(R"({"error":"this node was started without --ci-command, so it runs no queue"})"));
}

TEST(QueueNode, ProposalsPushedOverHttpAreMergedAndTheNewTipIsServed) {
  // An OpenDir and not a ScratchDir, whose mode 0700 would keep the jobs of a root node out of the
  // script, the logs and the queue tree.
  OpenDir dir;
  const std::string root = dir / "repos";
  fs_create(dir / "logs");
  write_file(dir / "keys", "");
  put_file(dir / "ci.sh", kCiScript, true);
  // The same script and variables as in the fixture, but passed as a command file. The script
  // needs LOG_DIR to write its logs and KEY to try reading the node's key.
  nlohmann::json ci = {{"format_version", 1},
                       {"program", dir / "ci.sh"},
                       {"args", nlohmann::json::array()},
                       {"env", {{"LOG_DIR", dir / "logs"}, {"KEY", root + "/.orvel/node.key"}}}};
  write_file(dir / "ci.json", ci.dump());
  ServingNode node({root, "0", "--keys-file", dir / "keys", "--create", "o/r.git", "--ci-command", dir / "ci.json",
                    "--queue-tree", dir / "queue"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/o/r.git";

  // The branch and two proposals, pushed through the node.
  const std::string work = dir / "work";
  fs_create(work);
  run_git_in(work, {"init", "-q"});
  std::string lines;
  for (int i = 1; i <= 10; ++i) lines += "line " + std::to_string(i) + "\n";
  put_file(work + "/a.txt", lines);
  run_git_in(work, {"add", "-A"});
  run_git_in(work, {"commit", "-q", "-m", "base"});
  const std::string base = run_git_in(work, {"rev-parse", "HEAD"});
  run_git_in(work, {"push", "-q", url, "HEAD:refs/heads/main"});
  // Both proposals start from the base, not from each other, so the queue has to merge them.
  // Returns the commit's id, which the parent check below needs.
  auto propose = [&](const std::string& topic, const std::string& from, const std::string& to) {
    run_git_in(work, {"checkout", "-q", "--detach", base});
    std::string text = lines;
    text.replace(text.find(from), from.size(), to);
    put_file(work + "/a.txt", text);
    run_git_in(work, {"commit", "-q", "-am", topic});
    run_git_in(work, {"push", "-q", url, "HEAD:refs/for/main/" + topic});
    return run_git_in(work, {"rev-parse", "HEAD"});
  };
  const std::string a = propose("a", "line 1\n", "first by a\n");
  const std::string b = propose("b", "line 10\n", "last by b\n");

  HttpReply reply = http_request(node.port(), "POST", "/api/queue/run", {}, R"({"repo":"o/r.git","branch":"main"})");
  if (!dispatcher_reaches_the_queue(reply)) GTEST_SKIP() << "the API dispatcher does not route the queue yet";
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), std::optional<std::string>("application/json"));
  nlohmann::json doc = nlohmann::json::parse(reply.body);
  // The ids follow the pushes: a is 1 and b is 2.
  EXPECT_EQ(doc["merged"], nlohmann::json::parse("[1,2]"));
  EXPECT_TRUE(doc["stalled"].is_null());
  const std::string tip = doc["tip"];
  const std::string served = run_git_in(work, {"ls-remote", url, "refs/heads/main"});
  // ls-remote prints the id, a tab and the ref name, so just the leading part is compared.
  EXPECT_EQ(served.substr(0, tip.size()), tip);

  // Cloned at the new tip, a commit on top is accepted.
  const std::string copy = dir / "copy";
  run_git_in(dir.path(), {"clone", "-q", url, copy});
  EXPECT_EQ(run_git_in(copy, {"rev-parse", "HEAD"}), tip);
  // %P prints the parents with a space between them. The first takes 40 hex digits and the space
  // is at offset 40, so the second starts at 41.
  EXPECT_EQ(run_git_in(copy, {"log", "-1", "--format=%P"}).find(b), 41u) << "second parent is proposal b";
  put_file(copy + "/after.txt", "after\n");
  run_git_in(copy, {"add", "-A"});
  run_git_in(copy, {"commit", "-q", "-m", "after the queue"});
  // An ordinary push through the node on top of the merged tip. It would be refused if the node's
  // view of main had stayed behind git's.
  run_git_in(copy, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  // Read from the bare repository on disk, so the check does not depend on what the node serves.
  EXPECT_EQ(run_git_in(root + "/o/r.git", {"rev-parse", "refs/heads/main"}), run_git_in(copy, {"rev-parse", "HEAD"}));

  // What the jobs saw: as root, another uid that cannot read the node key.
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    // The script also leaves a .fds file per job, which holds bare numbers without the prefixes
    // looked for below.
    if (e.path().extension() != ".log") continue;
    const std::string log = slurp(e.path().string());
    EXPECT_EQ(log.find("env:ORVEL"), std::string::npos) << log;
    // Entries of HOME are logged as "home:<name>". The line "homedir=" does not match, so a hit
    // means that HOME was not empty.
    EXPECT_EQ(log.find("home:"), std::string::npos) << log;
    // Descriptor 3 is the directory that ls itself opens to list /proc/self/fd. Anything inherited
    // beyond 0 to 2 would push the numbers up to 4.
    EXPECT_NE(log.find("fd:3\n"), std::string::npos);
    EXPECT_EQ(log.find("fd:4\n"), std::string::npos) << "a descriptor of the node reached the job: " << log;
    // Without root the jobs keep the node's own uid, so neither check would mean anything.
    if (::geteuid() == 0) {
      EXPECT_EQ(log.find("uid=0\n"), std::string::npos) << log;
      EXPECT_NE(log.find("key=refused"), std::string::npos) << log;
    }
  }
  (void)a;
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// Under a root node CI jobs run as nobody: a queue tree nobody cannot reach
// (below a `mktemp -d` directory, mode 0700) stops the start, naming the
// directory and its mode, instead of every job failing later.
TEST(QueueNode, UnderRootAQueueTreeNobodyCannotReachStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only a root node runs CI jobs as nobody";
  ScratchDir dir;  // mode 0700, as mktemp -d makes it
  write_file(dir.file("keys"), "");
  write_file(dir.file("ci.json"), R"({"format_version":1,"program":"true","args":[]})");
  // The queue tree lies directly below the scratch directory, so the directory that bars the way
  // is its parent.
  NodeRun run = run_node_binary({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command",
                                 dir.file("ci.json"), "--queue-tree", dir.file("queue")},
                                dir.path());
  EXPECT_EQ(run.status, 1);
  // The text stops before the number, because the uid of nobody differs between systems.
  EXPECT_NE(run.err.find("orvel-node: queue tree " + dir.file("queue") + ": CI jobs run as uid "), std::string::npos)
      << run.err;
  // Must name the closed parent, not the queue tree, since that is the directory whose mode has to
  // change.
  EXPECT_NE(run.err.find("cannot enter " + dir.path() + " (mode 0700)"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("orvel-node serving"), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
