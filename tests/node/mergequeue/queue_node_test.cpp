// The merge queue through the real orvel-node: its start-up with the CI
// command file and the refusal of a cross-origin queue run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel::testing {
namespace {

TEST(QueueNode, BadCiFilesStopTheStartWithTheirReason) {
  ScratchDir dir;
  write_file(dir.file("keys"), "");
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file at that path
    std::string message;
  };
  const Case cases[] = {
      {"missing", nullptr, "orvel-node: read differential command: "},
      {"not-json", "{", "orvel-node: parse differential command: "},
      {"version", R"({"format_version":2,"program":"make","args":[]})",
       "orvel-node: differential command needs format_version 1\n"},
      {"no-args", R"({"format_version":1,"program":"make"})",
       "orvel-node: differential command args must be an array\n"},
      {"timeout", R"({"format_version":1,"program":"make","args":[],"timeout_seconds":0})",
       "orvel-node: differential command timeout_seconds must be a positive integer\n"},
      {"cargo", R"({"format_version":1,"program":"cargo","args":["--target-dir=../out"]})",
       "orvel-node: cargo target directory must stay inside each revision worktree\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".json");
    if (c.file) write_file(path, c.file);
    NodeRun run = run_node_binary({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command", path,
                                   "--queue-tree", dir.file("queue")},
                                  dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("orvel-node serving"), std::string::npos);
  }
  NodeRun alone = run_node_binary(
      {dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--ci-command", dir.file("version.json")}, dir.path());
  EXPECT_EQ(alone.status, 1);
  EXPECT_NE(alone.err.find("--ci-command and --queue-tree are needed together"), std::string::npos) << alone.err;
}

TEST(QueueNode, AQueueRunFromAnotherOriginIsRefusedBeforeItsBodyIsRead) {
  ScratchDir dir;
  write_file(dir.file("keys"), "");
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
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"cross-origin write refused"})");
  // The node's own origin passes on to the queue (here: the body is refused).
  HttpReply own = http_request(node.port(), "POST", "/api/queue/run",
                               {{"Origin", "http://" + host}}, "not json");
  EXPECT_NE(own.status, 403) << own.body;
}

}  // namespace
}  // namespace orvel::testing
