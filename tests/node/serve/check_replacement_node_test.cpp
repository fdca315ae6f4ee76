// A check recorded for one repository is replaced, through the real node,
// only by a submitter who may write that repository:
//   - a writer of o/pub alone who sends a RecordCheck on an o/priv commit
//     under the name of o/priv's own check (its owner's, or the merge
//     queue's "ci/queue" verdict) is refused with the grant it lacks, and
//     the record stays whole for o/priv's readers;
//   - the same writer records a new name on that commit for o/pub, and
//     replaces its own record;
//   - a writer of both repositories replaces either record, and a node
//     writer replaces any.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kPrivMaster = "o/priv.git:refs/heads/master";
constexpr const char* kPubMaster = "o/pub.git:refs/heads/master";

ContentHash commit_of_hex(const std::string& hex) { return ContentHash{kCodecGitSha1, *hex_decode(hex)}; }

// The refusal of a replacement of a record kept for `repo`.
std::string refused_as_kept_for(const std::string& name, const std::string& repo) {
  return R"({"code":"channel_not_owned","error":"check )" + name + " on this commit is kept for repository " + repo +
         "; replacing it needs write on " + repo +
         R"(","next":"record your outcome under another check name, or ask for write on )" + repo +
         R"x( (write on @node replaces it too)"})x";
}

// o/priv (alice owns it; carol writes it) and o/pub (bob and carol write
// it), with a queue whose CI command passes everything. Each user signs with
// a key of their name; o/priv's master holds one commit. root holds write
// on the node and no repository grant.
class CheckReplacementNode : public ::testing::Test {
 protected:
  CheckReplacementNode() : alice(61), bob(62), carol(63), root(64) {}

  void SetUp() override {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // a root node's jobs reach the tree
    write_file(dir.file("auth"), "alice:ta\nbob:tb\ncarol:tc\nroot:tr\n");
    write_file(dir.file("keys"), "alice " + alice.public_hex() + "\nbob " + bob.public_hex() + "\ncarol " +
                                     carol.public_hex() + "\nroot " + root.public_hex() + "\n");
    write_file(dir.file("acl"),
               "alice o/priv.git own\nbob o/pub.git write\ncarol o/priv.git write\ncarol o/pub.git write\n"
               "root @node write\n");
    write_file(dir.file("ci.json"), R"({"format_version":1,"program":"true","args":[]})");
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--keys-file", "keys", "--auth-file", "auth", "--acl-file",
                                 "acl", "--create", "o/priv.git", "--create", "o/pub.git", "--ci-command", "ci.json",
                                 "--queue-tree", "qt"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "master", work}).status, 0);
    priv_tip = commit("base");
    const auto pushed = push("alice:ta", "HEAD:refs/heads/master");
    ASSERT_EQ(pushed.status, 0) << pushed.err << node->err();
  }

  std::string commit(const std::string& what) {
    write_file(work + "/" + what + ".txt", what + "\n");
    git(work, {"add", what + ".txt"});
    git(work, {"commit", "-q", "-m", what});
    return git_out(work, {"rev-parse", "HEAD"});
  }
  http::testing::ProgramResult push(const std::string& who, const std::string& refspec) {
    return git(work, {"push", "-q", "http://" + who + "@127.0.0.1:" + std::to_string(node->port()) + "/o/priv.git",
                      refspec});
  }

  HttpReply call(const std::string& who, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, basic_auth(who, tokens.at(who)), body);
  }

  // `who`'s signed RecordCheck, submitted with `who`'s credentials.
  HttpReply record(const std::string& who, const std::string& subject_hex, const std::string& name,
                   CheckStatus status, const std::string& evidence, const std::optional<std::string>& target_ref) {
    const Signer& signer = who == "alice" ? alice : who == "bob" ? bob : who == "carol" ? carol : root;
    ViewOp op;
    op.kind = op::RecordCheck{commit_of_hex(subject_hex), name, status, evidence, who, target_ref};
    const std::string payload = encode_view_op(op);
    const Witness w = signer.sign(who, payload);
    const Json envelope = {{"channel", who},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return call(who, "POST", "/api/submit", envelope.dump());
  }

  // The check `name` on the commit as `who` reads it in the view; null when
  // `who` sees none.
  Json check_seen_by(const std::string& who, const std::string& subject_hex, const std::string& name) {
    const HttpReply view = call(who, "GET", "/api/view");
    EXPECT_EQ(view.status, 200) << view.body;
    const Json doc = Json::parse(view.body, nullptr, false);
    const std::string key = "11-" + subject_hex + ":" + name;
    if (!doc.is_object() || !doc.contains("checks") || !doc["checks"].contains(key)) return Json();
    return doc["checks"][key];
  }

  static Json record_json(const std::string& status, const std::string& evidence, const std::string& reporter,
                          const std::optional<std::string>& target_ref) {
    Json out = {{"status", status}, {"evidence", evidence}, {"reporter", reporter}};
    if (target_ref) out["target_ref"] = *target_ref;
    return out;
  }

  ScratchDir dir;
  Signer alice, bob, carol, root;
  const std::map<std::string, std::string> tokens = {{"alice", "ta"}, {"bob", "tb"}, {"carol", "tc"}, {"root", "tr"}};
  std::unique_ptr<ServingNode> node;
  std::string work;
  std::string priv_tip;
};

TEST_F(CheckReplacementNode, AnOwnersCheckIsReplacedOnlyByAWriterOfItsRepository) {
  const Json owners = record_json("Passed", "all 212 tests passed", "alice", kPrivMaster);
  ASSERT_EQ(record("alice", priv_tip, "ci/build", CheckStatus::Passed, "all 212 tests passed", kPrivMaster).status, 200);
  ASSERT_EQ(check_seen_by("alice", priv_tip, "ci/build"), owners);

  // bob writes o/pub only: refused, with the grant he lacks and nothing else
  // of the record.
  HttpReply refused = record("bob", priv_tip, "ci/build", CheckStatus::Failed, "it broke", kPubMaster);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, refused_as_kept_for("ci/build", "o/priv"));
  EXPECT_EQ(check_seen_by("alice", priv_tip, "ci/build"), owners);
  EXPECT_TRUE(check_seen_by("bob", priv_tip, "ci/build").is_null());

  // A new name on that commit for o/pub is his, and so is replacing it.
  ASSERT_EQ(record("bob", priv_tip, "ci/pub", CheckStatus::Failed, "first run", kPubMaster).status, 200);
  HttpReply again = record("bob", priv_tip, "ci/pub", CheckStatus::Passed, "second run", kPubMaster);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(check_seen_by("bob", priv_tip, "ci/pub"), record_json("Passed", "second run", "bob", kPubMaster));

  // carol writes both: she replaces either record.
  HttpReply over_priv = record("carol", priv_tip, "ci/build", CheckStatus::Failed, "flaky on arm", kPubMaster);
  EXPECT_EQ(over_priv.status, 200) << over_priv.body;
  EXPECT_EQ(check_seen_by("carol", priv_tip, "ci/build"), record_json("Failed", "flaky on arm", "carol", kPubMaster));
  HttpReply over_pub = record("carol", priv_tip, "ci/pub", CheckStatus::Errored, "runner lost", kPrivMaster);
  EXPECT_EQ(over_pub.status, 200) << over_pub.body;
  EXPECT_EQ(check_seen_by("alice", priv_tip, "ci/pub"), record_json("Errored", "runner lost", "carol", kPrivMaster));

  // A node writer replaces a repository's record as before, with a check
  // kept for no repository.
  HttpReply by_node = record("root", priv_tip, "ci/pub", CheckStatus::Passed, "operator's rerun", std::nullopt);
  EXPECT_EQ(by_node.status, 200) << by_node.body;
  EXPECT_EQ(check_seen_by("root", priv_tip, "ci/pub"), record_json("Passed", "operator's rerun", "root", std::nullopt));
}

TEST_F(CheckReplacementNode, TheQueuesVerdictIsReplacedOnlyByAWriterOfItsRepository) {
  commit("proposal");
  ASSERT_EQ(push("alice:ta", "HEAD:refs/for/master/alice/topic").status, 0);
  HttpReply run = call("alice", "POST", "/api/queue/run", R"({"repo":"o/priv.git","branch":"master"})");
  ASSERT_EQ(run.status, 200) << run.body << node->err();
  ASSERT_EQ(Json::parse(run.body, nullptr, false)["merged"], Json::parse("[1]")) << run.body;
  // The verdict is on the speculative state the round built.
  std::string verdict_on;
  const Json doc = Json::parse(call("alice", "GET", "/api/view").body, nullptr, false);
  for (const auto& [key, check] : doc["checks"].items()) {
    if (key.starts_with("11-") && key.ends_with(":ci/queue")) verdict_on = key.substr(3, key.size() - 3 - 9);
  }
  ASSERT_EQ(verdict_on.size(), 40u) << doc["checks"];
  const Json verdict = record_json("Passed", "passed", "node/queue", kPrivMaster);
  ASSERT_EQ(check_seen_by("alice", verdict_on, "ci/queue"), verdict) << run.body;

  HttpReply refused = record("bob", verdict_on, "ci/queue", CheckStatus::Failed, "failed (exit 1)", kPubMaster);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, refused_as_kept_for("ci/queue", "o/priv"));
  EXPECT_EQ(check_seen_by("alice", verdict_on, "ci/queue"), verdict);

  HttpReply by_both = record("carol", verdict_on, "ci/queue", CheckStatus::Failed, "rerun failed", kPrivMaster);
  EXPECT_EQ(by_both.status, 200) << by_both.body;
  EXPECT_EQ(check_seen_by("alice", verdict_on, "ci/queue"), record_json("Failed", "rerun failed", "carol", kPrivMaster));
}

}  // namespace
}  // namespace orvel::testing
