// A real node answers the same signed bytes with their one place in the log
// however old they are, and never applies them twice; and it refuses a ref
// that git could not store beside the repository's other refs, so that its
// refs and git's stay in agreement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "node/platform/recent_entries_window.h"
#include "oplog/canonical_entry.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using Json = nlohmann::json;
using testing::git;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;

// The body of POST /api/submit for an entry's own signed bytes.
std::string envelope_of(const OpEntry& e) {
  return Json{{"channel", e.workspace},
              {"payload_hex", hex_lower(e.payload)},
              {"key_id", e.author_sig->key_id},
              {"signature_hex", hex_lower(e.author_sig->signature)}}
      .dump();
}

HttpReply submit(const ServingNode& node, const std::string& body) {
  return testing::http_request(node.port(), "POST", "/api/submit", {{"Content-Type", "application/json"}}, body);
}

// alice records ci/build Failed (seq 0), then Passed (seq 1), and then more
// entries than the window holds land. Sending the seq-0 envelope again is
// answered with seq 0 and its hash, and the check stays Passed: nothing is
// appended.
TEST(LandedOnce, BytesSentAgainAfterTheWindowNameTheirFirstPlaceAndUndoNothing) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  std::filesystem::create_directories(root + "/.orvel");
  const Signer alice(7);
  testing::write_file(dir.file("keys"), "ci/alice " + alice.public_hex() + "\n");

  std::vector<OpEntry> entries;
  auto add = [&](const ViewOp& op, bool signed_by_alice) {
    OpEntry e;
    e.format_version = 1;
    e.seq = entries.size();
    if (!entries.empty()) e.parent = entry_hash(entries.back());
    e.workspace = "ci/alice";
    e.payload = encode_view_op(op);
    if (signed_by_alice) e.author_sig = alice.sign(e.workspace, e.payload);
    entries.push_back(std::move(e));
  };
  for (CheckStatus status : {CheckStatus::Failed, CheckStatus::Passed}) {
    add(testing::view_op(op::RecordCheck{testing::commit_id(1), "ci/build", status, "", "ci/alice", std::nullopt}),
        true);
  }
  for (uint64_t i = 0; i < kRecentEntriesCapacity; ++i) {
    add(testing::view_op(op::RecordProvenance{"acme/site", "note", std::to_string(i)}), false);
  }
  std::string log;
  for (const OpEntry& e : entries) log += encode_op_entry(e) + "\n";
  testing::write_file(root + "/.orvel/ops.jsonl", log);

  ServingNode node({root, "0", "--keys-file", dir.file("keys")}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (uint64_t seq : {0u, 1u}) {
    SCOPED_TRACE("seq " + std::to_string(seq));
    HttpReply again = submit(node, envelope_of(entries[seq]));
    ASSERT_EQ(again.status, 200) << again.body;
    const Json answer = Json::parse(again.body);
    EXPECT_EQ(answer["already_applied"], true) << again.body;
    EXPECT_EQ(answer["seq"], seq);
    EXPECT_EQ(answer["hash"], digest_text(entry_hash(entries[seq])));
  }
  const Json view = Json::parse(testing::http_request(node.port(), "GET", "/api/view").body);
  EXPECT_EQ(view["log"]["next_seq"], entries.size());
  const std::string checks = view["checks"].dump();
  EXPECT_NE(checks.find("\"Passed\""), std::string::npos) << checks;
  EXPECT_EQ(checks.find("\"Failed\""), std::string::npos) << checks;
}

class RefPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("repos");
    std::filesystem::create_directories(root_);
    testing::write_file(dir_.file("keys"), "ops/bob " + bob_.public_hex() + "\n");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work()}).status, 0);
    testing::write_file(work() + "/file.txt", "one");
    ASSERT_EQ(git(work(), {"add", "-A"}).status, 0);
    ASSERT_EQ(git(work(), {"commit", "-q", "-m", "one"}).status, 0);
    node_ = std::make_unique<ServingNode>(
        std::vector<std::string>{root_, "0", "--keys-file", dir_.file("keys"), "--create", "o/r.git"}, dir_.path());
    ASSERT_NE(node_->port(), 0) << node_->err();
    ASSERT_EQ(git(work(), {"push", "-q", url(), "main"}).status, 0);
    commit_ = git(work(), {"rev-parse", "HEAD"}).out.substr(0, 40);
  }

  std::string work() const { return dir_.file("work"); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(node_->port()) + "/o/r.git"; }

  HttpReply set_ref(const std::string& ref) {
    const ViewOp op = testing::view_op(op::SetRef{"o/r.git:" + ref, ContentHash{kCodecGitSha1, *hex_decode(commit_)},
                                                  std::nullopt});
    return submit(*node_, testing::submit_envelope(bob_, "ops/bob", op));
  }

  ScratchDir dir_;
  std::string root_;
  Signer bob_{3};
  std::unique_ptr<ServingNode> node_;
  std::string commit_;
};

// Refs are made in order; each one git could not hold beside those before it
// is refused before it is sequenced, naming the ref in its way.
TEST_F(RefPaths, ARefThatIsADirectoryOfAnotherOrInsideOneIsRefusedAndTheNodeStaysReady) {
  struct Case {
    std::string ref;
    int status;
    std::string in_the_way;  // for a refusal
  };
  const Case cases[] = {
      {"refs/heads/main/sub", 400, "o/r.git:refs/heads/main"},
      {"refs/heads/feat/x", 200, ""},
      {"refs/heads/feat", 400, "o/r.git:refs/heads/feat/x"},
      {"refs/heads/feat/x/y", 400, "o/r.git:refs/heads/feat/x"},
      {"refs/heads/feat/y", 200, ""},
      {"refs/heads/featx", 200, ""},
      {"refs/heads/mai", 200, ""},
      {"refs/tags/main/sub", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    HttpReply r = set_ref(c.ref);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 400) continue;
    const Json refusal = Json::parse(r.body);
    EXPECT_EQ(refusal["code"], "malformed_op");
    EXPECT_NE(refusal["error"].get<std::string>().find("cannot be created while " + c.in_the_way + " exists"),
              std::string::npos)
        << r.body;
  }
  HttpReply agreement = testing::http_request(node_->port(), "GET", "/api/ref-agreement");
  EXPECT_EQ(Json::parse(agreement.body)["agree"], true) << agreement.body;
  EXPECT_EQ(testing::http_request(node_->port(), "GET", "/readyz").status, 200);
  // A push of such a name is refused as well, and the node stays ready.
  EXPECT_NE(git(work(), {"push", "-q", url(), "main:refs/heads/main/sub"}).status, 0);
  EXPECT_EQ(testing::http_request(node_->port(), "GET", "/readyz").status, 200);
}

}  // namespace
}  // namespace orvel
