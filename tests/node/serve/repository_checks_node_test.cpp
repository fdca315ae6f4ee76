// Each repository keeps its own outcome of a check on a commit, through the
// real node:
//   - a fork (o/priv) and its upstream (o/pub) hold the same commit; each
//     one's CI records ci/build on it, in either order and whether or not a
//     repository held the commit yet, and each repository's readers see their
//     own outcome (a reader of both sees both; the one kept for the node is
//     shown to node readers);
//   - a writer replacing its repository's outcome leaves the other's whole,
//     the merge queue's ci/queue verdict included;
//   - a check kept for no repository is recorded only from @node;
//   - a check naming a reporter other than its signing channel is refused,
//     and that channel's profile does not count it;
//   - a log that holds such checks and one repository's outcomes in turn,
//     written before the node kept them apart, replays to a view serving each
//     repository's last outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/file_op_log.h"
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

Json record_json(const std::string& status, const std::string& evidence, const std::string& reporter,
                 const std::optional<std::string>& target_ref) {
  Json out = {{"status", status}, {"evidence", evidence}, {"reporter", reporter}};
  if (target_ref) out["target_ref"] = *target_ref;
  return out;
}

// The users of the node: o/priv (alice owns it; carol writes it), o/pub (bob
// and carol write it), root with write on the node and no repository grant.
// Each signs with a key of their name, on the channel of their name.
class RepositoryChecksNode : public ::testing::Test {
 protected:
  RepositoryChecksNode() : alice(61), bob(62), carol(63), root(64) {}

  void SetUp() override {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // a root node's jobs reach the tree
    write_file(dir.file("auth"), "alice:ta\nbob:tb\ncarol:tc\nroot:tr\n");
    write_file(dir.file("keys"), "alice " + alice.public_hex() + "\nbob " + bob.public_hex() + "\ncarol " +
                                     carol.public_hex() + "\nroot " + root.public_hex() + "\n");
    write_file(dir.file("acl"),
               "alice o/priv.git own\nbob o/pub.git write\ncarol o/priv.git write\ncarol o/pub.git write\n"
               "root @node write\n");
    write_file(dir.file("ci.json"), R"({"format_version":1,"program":"true","args":[]})");
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "master", work}).status, 0);
  }

  void start() {
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--keys-file", "keys", "--auth-file", "auth", "--acl-file",
                                 "acl", "--create", "o/priv.git", "--create", "o/pub.git", "--ci-command", "ci.json",
                                 "--queue-tree", "qt"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  const Signer& signer_of(const std::string& who) const {
    return who == "alice" ? alice : who == "bob" ? bob : who == "carol" ? carol : root;
  }

  std::string commit(const std::string& what) {
    write_file(work + "/" + what + ".txt", what + "\n");
    git(work, {"add", what + ".txt"});
    git(work, {"commit", "-q", "-m", what});
    return git_out(work, {"rev-parse", "HEAD"});
  }
  http::testing::ProgramResult push(const std::string& who, const std::string& repo, const std::string& refspec) {
    return git(work, {"push", "-q", "http://" + who + ":" + tokens.at(who) + "@127.0.0.1:" +
                                        std::to_string(node->port()) + "/" + repo,
                      refspec});
  }

  HttpReply call(const std::string& who, const std::string& method, const std::string& target,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, basic_auth(who, tokens.at(who)), body);
  }

  // `who`'s RecordCheck, signed on `who`'s channel and submitted with `who`'s
  // credentials; the reporter is `who` unless another is given.
  HttpReply record(const std::string& who, const std::string& subject_hex, const std::string& name,
                   CheckStatus status, const std::string& evidence, const std::optional<std::string>& target_ref,
                   const std::optional<std::string>& reporter = std::nullopt) {
    ViewOp op;
    op.kind = op::RecordCheck{commit_of_hex(subject_hex), name, status, evidence, reporter.value_or(who), target_ref};
    const std::string payload = encode_view_op(op);
    const Witness w = signer_of(who).sign(who, payload);
    const Json envelope = {{"channel", who},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return call(who, "POST", "/api/submit", envelope.dump());
  }

  // Every check on the commit `who` reads in the view, by key.
  Json checks_seen_by(const std::string& who, const std::string& subject_hex) {
    const HttpReply view = call(who, "GET", "/api/view");
    EXPECT_EQ(view.status, 200) << view.body;
    const Json doc = Json::parse(view.body, nullptr, false);
    Json out = Json::object();
    if (!doc.is_object() || !doc.contains("checks")) return out;
    for (const auto& [key, check] : doc["checks"].items()) {
      if (key.starts_with("11-" + subject_hex + ":")) out[key] = check;
    }
    return out;
  }

  // The "checks" counts of a channel's profile, as carol (a reader of both
  // repositories) reads them.
  Json profile_checks(const std::string& channel) {
    const HttpReply reply = call("carol", "GET", "/api/profile?channel=" + channel);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json doc = Json::parse(reply.body, nullptr, false);
    return doc.is_object() && doc.contains("checks") ? doc["checks"] : Json();
  }

  ScratchDir dir;
  Signer alice, bob, carol, root;
  const std::map<std::string, std::string> tokens = {{"alice", "ta"}, {"bob", "tb"}, {"carol", "tc"}, {"root", "tr"}};
  std::unique_ptr<ServingNode> node;
  std::string work;
};

TEST_F(RepositoryChecksNode, AForkAndItsUpstreamEachKeepTheirOwnOutcomeOfACheckOnOneCommit) {
  start();
  const std::string m = commit("shared");
  const std::string pub_key = "11-" + m + ":ci/build:o/pub";
  const std::string priv_key = "11-" + m + ":ci/build:o/priv";
  const std::string node_key = "11-" + m + ":ci/build";

  // o/pub's CI records first, on a commit no repository holds yet.
  HttpReply early = record("bob", m, "ci/build", CheckStatus::Failed, "pub: 3 failures", kPubMaster);
  ASSERT_EQ(early.status, 200) << early.body;
  // Both repositories then take the commit, and o/priv's CI records the same
  // check for o/priv.
  ASSERT_EQ(push("bob", "o/pub.git", "HEAD:refs/heads/master").status, 0) << node->err();
  ASSERT_EQ(push("alice", "o/priv.git", "HEAD:refs/heads/master").status, 0) << node->err();
  HttpReply fork = record("alice", m, "ci/build", CheckStatus::Passed, "priv: all 212 passed", kPrivMaster);
  ASSERT_EQ(fork.status, 200) << fork.body;

  Json pub = record_json("Failed", "pub: 3 failures", "bob", kPubMaster);
  const Json priv = record_json("Passed", "priv: all 212 passed", "alice", kPrivMaster);
  EXPECT_EQ(checks_seen_by("alice", m), (Json{{priv_key, priv}}));
  EXPECT_EQ(checks_seen_by("bob", m), (Json{{pub_key, pub}}));
  EXPECT_EQ(checks_seen_by("carol", m), (Json{{priv_key, priv}, {pub_key, pub}}));

  // o/pub's writer replaces o/pub's outcome, from any of its refs; o/priv's
  // stays whole.
  HttpReply rerun = record("bob", m, "ci/build", CheckStatus::Passed, "pub: rerun passed", "o/pub:refs/heads/dev");
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  pub = record_json("Passed", "pub: rerun passed", "bob", "o/pub:refs/heads/dev");
  EXPECT_EQ(checks_seen_by("alice", m), (Json{{priv_key, priv}}));
  EXPECT_EQ(checks_seen_by("carol", m), (Json{{priv_key, priv}, {pub_key, pub}}));

  // A check kept for no repository is the node's: a repository writer may
  // not record one, a node writer records it beside the repositories', and
  // it is shown to node readers.
  HttpReply outsider = record("carol", m, "ci/build", CheckStatus::Failed, "no repository", std::nullopt);
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.body, R"({"error":"requires a node-wide grant"})");
  HttpReply by_node = record("root", m, "ci/build", CheckStatus::Errored, "operator's rerun", std::nullopt);
  ASSERT_EQ(by_node.status, 200) << by_node.body;
  EXPECT_EQ(checks_seen_by("root", m), (Json{{node_key, record_json("Errored", "operator's rerun", "root", std::nullopt)}}));
  EXPECT_EQ(checks_seen_by("carol", m), (Json{{priv_key, priv}, {pub_key, pub}}));
}

TEST_F(RepositoryChecksNode, ACheckNamingAnotherReporterIsRefusedAndCountsForNoOne) {
  start();
  const std::string m = commit("base");
  ASSERT_EQ(push("bob", "o/pub.git", "HEAD:refs/heads/master").status, 0) << node->err();
  const Json nothing = {{"failed", 0}, {"reported", 0}};
  for (const std::string reporter : {"ci", "node/queue", "alice"}) {
    SCOPED_TRACE(reporter);
    HttpReply refused = record("bob", m, "ci/build", CheckStatus::Failed, "forged", kPubMaster, reporter);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"code":"channel_not_owned","error":"check ci/build names reporter )" + reporter +
                                " but is signed on channel bob; a check counts for the channel that signs it\","
                                "\"next\":\"send the check with reporter bob, or sign it on channel " +
                                reporter + " with a key bound to that channel\"}");
    EXPECT_EQ(profile_checks(reporter), nothing);
  }
  EXPECT_EQ(checks_seen_by("carol", m), Json::object());
  EXPECT_EQ(profile_checks("bob"), nothing);

  // Signed as himself, the same check counts for him.
  ASSERT_EQ(record("bob", m, "ci/build", CheckStatus::Failed, "his own", kPubMaster).status, 200);
  EXPECT_EQ(profile_checks("bob"), (Json{{"failed", 1}, {"reported", 1}}));
}

TEST_F(RepositoryChecksNode, TheQueuesVerdictStaysWholeBesideAnotherRepositorysOutcome) {
  start();
  commit("base");
  ASSERT_EQ(push("alice", "o/priv.git", "HEAD:refs/heads/master").status, 0) << node->err();
  commit("proposal");
  ASSERT_EQ(push("alice", "o/priv.git", "HEAD:refs/for/master/alice/topic").status, 0);
  HttpReply run = call("alice", "POST", "/api/queue/run", R"({"repo":"o/priv.git","branch":"master"})");
  ASSERT_EQ(run.status, 200) << run.body << node->err();
  ASSERT_EQ(Json::parse(run.body, nullptr, false)["merged"], Json::parse("[1]")) << run.body;
  // The verdict is on the speculative state the round built.
  std::string verdict_on;
  const Json doc = Json::parse(call("alice", "GET", "/api/view").body, nullptr, false);
  for (const auto& [key, check] : doc["checks"].items()) {
    if (key.starts_with("11-") && key.ends_with(":ci/queue:o/priv")) verdict_on = key.substr(3, 40);
  }
  ASSERT_EQ(verdict_on.size(), 40u) << run.body;
  const std::string verdict_key = "11-" + verdict_on + ":ci/queue:o/priv";
  const Json verdict = record_json("Passed", "passed", "node/queue", kPrivMaster);
  ASSERT_EQ(checks_seen_by("alice", verdict_on), (Json{{verdict_key, verdict}}));
  const Json queue_profile = profile_checks("node/queue");
  EXPECT_EQ(queue_profile, (Json{{"failed", 0}, {"reported", 1}}));

  // bob records ci/queue for o/pub on that commit: o/pub's own outcome.
  HttpReply pub = record("bob", verdict_on, "ci/queue", CheckStatus::Failed, "failed (exit 1)", kPubMaster);
  EXPECT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(checks_seen_by("alice", verdict_on), (Json{{verdict_key, verdict}}));
  // Naming the queue as its reporter is refused, for either repository.
  EXPECT_EQ(record("bob", verdict_on, "ci/queue", CheckStatus::Failed, "x", kPubMaster, "node/queue").status, 400);
  EXPECT_EQ(record("carol", verdict_on, "ci/queue", CheckStatus::Failed, "x", kPrivMaster, "node/queue").status, 400);
  EXPECT_EQ(checks_seen_by("carol", verdict_on),
            (Json{{verdict_key, verdict},
                  {"11-" + verdict_on + ":ci/queue:o/pub", record_json("Failed", "failed (exit 1)", "bob", kPubMaster)}}));
  EXPECT_EQ(profile_checks("node/queue"), queue_profile);
}

// A log the node wrote while it kept one outcome of a check on a commit for
// all repositories, and took any reporter: o/pub's, then o/priv's, then
// o/pub's again on one commit (each replacing the last), one kept for the
// node, and one whose reporter is another account. It replays without a
// refusal, each repository keeping its last outcome.
TEST_F(RepositoryChecksNode, ALogWrittenBeforeRepositoriesKeptTheirOwnChecksReplaysWhole) {
  const std::string m = std::string(40, 'a');
  struct Landed {
    std::string who;
    op::RecordCheck check;
  };
  const std::vector<Landed> log = {
      {"bob", {commit_of_hex(m), "ci/build", CheckStatus::Failed, "pub first", "bob", kPubMaster}},
      {"carol", {commit_of_hex(m), "ci/build", CheckStatus::Passed, "priv", "carol", kPrivMaster}},
      {"bob", {commit_of_hex(m), "ci/build", CheckStatus::Passed, "pub rerun", "bob", kPubMaster}},
      {"root", {commit_of_hex(m), "ci/build", CheckStatus::Errored, "node", "root", std::nullopt}},
      {"bob", {commit_of_hex(m), "ci/lint", CheckStatus::Passed, "as another", "ci", kPubMaster}},
  };
  const std::string orvel = dir.file("repos") + "/.orvel";
  std::filesystem::create_directories(orvel);
  {
    auto opened = open_op_log(orvel + "/ops.jsonl");
    ASSERT_TRUE(opened) << opened.error().debug();
    std::optional<ContentHash> parent;
    uint64_t seq = 0;
    for (const Landed& l : log) {
      SequencerRequest signed_op = signed_request(l.who, view_op(l.check), signer_of(l.who));
      OpEntry entry;
      entry.parent = parent;
      entry.seq = seq++;
      entry.workspace = l.who;
      entry.payload = std::move(signed_op.payload);
      entry.author_sig = std::move(signed_op.author_sig);
      auto appended = (*opened)->append_entry(std::move(entry));
      ASSERT_TRUE(appended) << appended.error().debug();
      parent = *appended;
    }
    ASSERT_TRUE((*opened)->sync_log());
  }
  start();

  const std::string key = "11-" + m + ":ci/build";
  const Json pub = record_json("Passed", "pub rerun", "bob", kPubMaster);
  const Json priv = record_json("Passed", "priv", "carol", kPrivMaster);
  const Json lint = record_json("Passed", "as another", "ci", kPubMaster);
  EXPECT_EQ(checks_seen_by("root", m), (Json{{key, record_json("Errored", "node", "root", std::nullopt)}}));
  EXPECT_EQ(checks_seen_by("carol", m),
            (Json{{key + ":o/priv", priv}, {key + ":o/pub", pub}, {"11-" + m + ":ci/lint:o/pub", lint}}));
  EXPECT_EQ(checks_seen_by("alice", m), (Json{{key + ":o/priv", priv}}));
  EXPECT_EQ(checks_seen_by("bob", m), (Json{{key + ":o/pub", pub}, {"11-" + m + ":ci/lint:o/pub", lint}}));
}

}  // namespace
}  // namespace orvel::testing
