// Review governance in the real orvel-node on loopback: a proposal pushed by
// a real git client is assigned reviewers and attested in refs.snapshot, and
// the newcomer audit's start-up checks stop or start the node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "node/http/http_test_support.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using http::testing::ProgramResult;
using http::testing::run_program;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

using testing::git;

std::vector<nlohmann::json> log_ops(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The node with a trusted-keys file and the given extra options; a work tree
// with one commit on main, pushed.
struct ProposalNode {
  explicit ProposalNode(std::vector<std::string> extra) {
    write_file(dir.file("keys"), "");
    std::vector<std::string> args = {dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--create",
                                     "team/site.git"};
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    url = "http://127.0.0.1:" + std::to_string(node->port()) + "/team/site.git";
    EXPECT_EQ(git("", {"init", "-q", dir.file("work")}).status, 0);
    write_file(dir.file("work/a.txt"), "one");
    EXPECT_EQ(git(dir.file("work"), {"add", "-A"}).status, 0);
    EXPECT_EQ(git(dir.file("work"), {"commit", "-q", "-m", "one"}).status, 0);
  }
  ProgramResult push(const std::string& refspec) { return git(dir.file("work"), {"push", "-q", url, refspec}); }
  std::string log_text() const { return testing::read_file(dir.file("repos/.orvel/ops.jsonl")); }

  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
  std::string url;
};

TEST(GovernanceNode, PushedProposalIsAssignedAndAttested) {
  ScratchDir files;
  write_file(files.file("pool"), "# reviewers\nops2/agent\nops3\n");
  ProposalNode n({"--reviewers-file", files.file("pool")});
  ASSERT_NE(n.node->port(), 0) << n.node->err();
  EXPECT_NE(n.node->err().find("reviewer assignment enabled (" + files.file("pool") + ")\n"), std::string::npos);
  ProgramResult pushed = n.push("HEAD:refs/for/main/t");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // The pusher's review is staffed from the pool, on the node's channel:
  // the two entries are of two operators, so both are drawn.
  std::vector<nlohmann::json> assigned;
  for (const nlohmann::json& entry : log_ops(n.dir.file("repos/.orvel/ops.jsonl"))) {
    if (entry["workspace"] != "node/assign") continue;
    std::string payload;
    for (const nlohmann::json& b : entry["payload"]) payload.push_back(static_cast<char>(b.get<int>()));
    assigned.push_back(nlohmann::json::parse(payload)["kind"]["AssignReviewers"]);
  }
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0]["id"], "for-main-t");
  EXPECT_EQ(assigned[0]["reviewers"], nlohmann::json({"ops2/agent", "ops3"}));
  EXPECT_EQ(n.node->err().find("opened unassigned"), std::string::npos) << n.node->err();
  // refs.snapshot holds the newest attestation, naming the proposal ref.
  const std::string snapshot = testing::read_file(n.dir.file("repos/.orvel/refs.snapshot"));
  ASSERT_FALSE(snapshot.empty());
  EXPECT_NE(snapshot.back(), '\n');
  const nlohmann::json parsed = nlohmann::json::parse(snapshot);
  EXPECT_EQ(parsed["format_version"], 1);
  EXPECT_TRUE(parsed["refs"].contains("team/site.git:refs/for/main/t")) << snapshot;
  // One attestation for the push, right after its ref and before its
  // review, which opens once git holds the proposal (the first attestation
  // on this log, so it names no previous one).
  EXPECT_FALSE(parsed.contains("prev_snapshot")) << snapshot;
  EXPECT_EQ(parsed["at_seq"], 1) << snapshot;
}

TEST(GovernanceNode, ProposalWithNobodyEligibleIsLoggedAndPushed) {
  ScratchDir files;
  write_file(files.file("pool"), "anon\nanon/laptop\n");  // the pusher (no --auth-file: anon) alone
  ProposalNode n({"--reviewers-file", files.file("pool")});
  ASSERT_NE(n.node->port(), 0) << n.node->err();
  ProgramResult pushed = n.push("HEAD:refs/for/main/t");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(n.node->wait_for_text(
      "orvel: review for-main-t opened unassigned: reviewer pool has nobody outside the configured conflict "
      "distance from anon\n",
      5s))
      << n.node->err();
}

TEST(GovernanceNode, NewcomerAuditStartsOrStopsFromItsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string expected;                // text on stderr
    bool serves;
  };
  const std::string act =
      R"({"format_version":1,"incumbent_actor_keys":["k"],"kind":"activation","observed_at_unix_ms":1})";
  const Case cases[] = {
      {"missing file", std::nullopt, "newcomer harm audit enabled\n", true},
      {"activation and a torn row", act + "\n{\"actor_key\":", "partly written last row", true},
      {"row before activation",
       R"({"actor_key":"x","attempt_id":0,"completed_at_unix_ms":1,"format_version":1,"kind":"first_attempt","outcome":"accepted","started_at_unix_ms":1})"
       "\n",
       "audit.jsonl:1: first_attempt precedes activation; a line is a row the node wrote", false},
      {"broken complete row", act + "\n{oops\n", "audit.jsonl:2: parse error at line 1, column 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir.file("keys"), "");
    if (c.content) write_file(dir.file("audit.jsonl"), *c.content);
    ServingNode node({dir.file("repos"), "0", "--keys-file", dir.file("keys"), "--newcomer-audit",
                      dir.file("audit.jsonl"), "--newcomer-adjudications", dir.file("adj/newcomers.jsonl")},
                     dir.path());
    EXPECT_EQ(node.port() != 0, c.serves) << node.err();
    EXPECT_NE(node.err().find(c.expected), std::string::npos) << node.err();
    if (c.serves) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.file("audit.jsonl").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(dir.file("adj/newcomers.jsonl").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const std::string text = testing::read_file(dir.file("audit.jsonl"));
      EXPECT_EQ(text.back(), '\n');
    } else {
      EXPECT_EQ(node.wait_exit(5s), std::optional<int>(1));
    }
  }
}

}  // namespace
}  // namespace orvel
