// Ref limits: the cost a ref adds to the log line of an attestation, the
// holdings the decider keeps by repository and creator, and the decider's
// refusal of a new ref past each limit (never of a move or a deletion).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/git_names.h"
#include "decider_fixture.h"
#include "node/platform/ref_limits.h"
#include "oplog/op_entry.h"
#include "view/op_encode.h"
#include "view/signed_payloads.h"

namespace orvel::testing {
namespace {

// The log line of the node's attestation of `refs`, as the sequencer writes it.
size_t attestation_line_bytes(const std::map<std::string, ContentHash>& refs) {
  RefSnapshot snapshot;
  snapshot.refs = refs;
  snapshot.at_seq = 123456;
  snapshot.prev_snapshot = blake3_content_hash("previous");
  ViewOp op = view_op(op::RecordRefSnapshot{std::move(snapshot)});
  op.scope = OpScope{blake3_content_hash("node"), blake3_content_hash("head")};
  OpEntry entry;
  entry.parent = blake3_content_hash("parent");
  entry.seq = 99999;
  entry.workspace = "node/snapshot";
  entry.payload = encode_view_op(op);
  // A fixed signature: a real one's bytes, written as decimals, would vary
  // in length from one payload to the next.
  Witness fixed;
  fixed.key_id = Signer(1).key_id();
  fixed.signature = std::string(64, '\x7f');
  entry.author_sig = std::move(fixed);
  return encode_op_entry(entry).size() + 1;
}

ContentHash sha256_id(unsigned n) {
  ContentHash id = commit_id(n);
  id.codec = kCodecGitSha256;
  id.digest.resize(32, static_cast<char>(0xfe));
  return id;
}

// Each ref added to an attestation lengthens its line by exactly what
// attested_ref_line_bytes counts, whatever its name's bytes and its id; the
// longest names the node takes cost at most max_attested_ref_line_bytes, and
// a repository full at the default limit fits a line with more than half of
// it to spare.
TEST(RefLimits, EachRefLengthensTheAttestationLineByItsCountedCost) {
  struct Case {
    std::string name;
    std::string key;
    ContentHash id;
  };
  const std::string long_ref = "refs/tags/" + std::string(kMaxRefNameBytes - 10, 'x');
  const std::vector<Case> cases = {
      {"short", "acme/site.git:refs/heads/topic", commit_id(2)},
      {"proposal", "acme/site.git:refs/for/main/pat/fix-1", commit_id(3)},
      {"sha-256 id", "acme/site.git:refs/heads/wide", sha256_id(4)},
      {"quote escaped", "acme/site.git:refs/heads/say\"hi\"", commit_id(5)},
      {"non-ASCII", "acme/site.git:refs/heads/caf\xc3\xa9", commit_id(6)},
      {"longest names", std::string(kMaxRepoNameBytes, 'r') + ":" + long_ref, sha256_id(7)},
  };
  std::map<std::string, ContentHash> refs = {{"acme/site.git:refs/heads/main", commit_id(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = attestation_line_bytes(refs);
    refs[c.key] = c.id;
    const size_t after = attestation_line_bytes(refs);
    EXPECT_EQ(after - before, attested_ref_line_bytes(c.key, c.id));
    EXPECT_LE(attested_ref_line_bytes(c.key, c.id), max_attested_ref_line_bytes());
  }
  EXPECT_LE(kDefaultRepoRefLimit * max_attested_ref_line_bytes(), kMaxLogLineBytes / 2);
  EXPECT_LE(kDefaultRefStateLimitBytes, kMaxRefStateLimitBytes);
  // What an attestation holds besides its refs fits the room kept for it.
  EXPECT_LT(attestation_line_bytes({}), kRefStateLineRoom / 64);
}

class RefLimitsDecider : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(rig.cells.ref_holdings->mutex);
    rig.cells.ref_holdings->limits = RefLimits{4, 2, kDefaultRefStateLimitBytes};
  }
  std::string set(const std::string& channel, const Signer& signer, const std::string& key, unsigned commit,
                  std::optional<unsigned> prev = std::nullopt) {
    std::optional<ContentHash> prev_id;
    if (prev) prev_id = commit_id(*prev);
    SequencerRequest request = signed_request(channel, view_op(op::SetRef{key, commit_id(commit), prev_id}), signer);
    const std::string checked = rig.check(request);
    if (checked == "ok") rig.append_and_apply(std::move(request));
    return checked;
  }
  std::string remove(const std::string& channel, const Signer& signer, const std::string& key, unsigned prev) {
    SequencerRequest request = signed_request(channel, view_op(op::DeleteRef{key, commit_id(prev)}), signer);
    const std::string checked = rig.check(request);
    if (checked == "ok") rig.append_and_apply(std::move(request));
    return checked;
  }
  RefHoldings holdings() {
    std::lock_guard<std::mutex> hold(rig.cells.ref_holdings->mutex);
    return rig.cells.ref_holdings->holdings;
  }

  DeciderRig rig;
};

// A new ref past a limit is refused quota_exceeded naming the limit's
// option; moving or deleting a ref never is, a ref counts for its creator
// whoever moves it, and a deletion makes room.
TEST_F(RefLimitsDecider, ANewRefPastALimitIsRefusedAndAMoveOrDeletionNever) {
  const std::string a = "acme/site.git:refs/for/main/alice/";
  EXPECT_EQ(set("ops/alice", rig.alice, a + "1", 1), "ok");
  EXPECT_EQ(set("ops/alice", rig.alice, a + "2", 2), "ok");
  const std::string third = set("ops/alice", rig.alice, a + "3", 3);
  EXPECT_EQ(refusal_code_of(third), "quota_exceeded") << third;
  EXPECT_NE(refusal_from_text(third).error.find("(--account-proposal-limit)"), std::string::npos) << third;
  // Another repository is another count.
  EXPECT_EQ(set("ops/alice", rig.alice, "other/repo.git:refs/heads/x", 4), "ok");

  // bob moves alice's ref: it stays hers.
  EXPECT_EQ(set("ops/bob", rig.bob, a + "1", 5, 1), "ok");
  EXPECT_EQ(holdings().account_proposals("acme/site.git", "ops/alice"), 2u);
  EXPECT_EQ(holdings().account_proposals("acme/site.git", "ops/bob"), 0u);

  EXPECT_EQ(set("ops/bob", rig.bob, "acme/site.git:refs/heads/main", 6), "ok");
  EXPECT_EQ(set("ops/bob", rig.bob, "acme/site.git:refs/heads/dev", 7), "ok");
  const std::string full = set("ops/carol", rig.carol, "acme/site.git:refs/heads/more", 8);
  EXPECT_EQ(refusal_code_of(full), "quota_exceeded") << full;
  EXPECT_NE(refusal_from_text(full).error.find("(--repo-ref-limit)"), std::string::npos) << full;
  // The full repository's refs still move.
  EXPECT_EQ(set("ops/bob", rig.bob, "acme/site.git:refs/heads/main", 9, 6), "ok");

  // A deletion makes room, for alice's count and the repository's.
  EXPECT_EQ(remove("ops/bob", rig.bob, a + "2", 2), "ok");
  EXPECT_EQ(holdings().account_proposals("acme/site.git", "ops/alice"), 1u);
  EXPECT_EQ(holdings().repo_refs("acme/site.git"), 3u);
  EXPECT_EQ(set("ops/alice", rig.alice, a + "3", 3), "ok");
  EXPECT_EQ(holdings().repo_refs("acme/site.git"), 4u);
  EXPECT_EQ(holdings().repo_refs("other/repo.git"), 1u);
  EXPECT_EQ(holdings().refs(), 5u);
}

// The attested state's bytes are the sum of its refs' costs, and a new ref
// that would take them past --ref-state-limit is refused naming it.
TEST_F(RefLimitsDecider, ANewRefPastTheAttestedStateBytesIsRefused) {
  const std::string main = "acme/site.git:refs/heads/main";
  EXPECT_EQ(set("ops/bob", rig.bob, main, 1), "ok");
  const uint64_t one = attested_ref_line_bytes(main, commit_id(1));
  EXPECT_EQ(holdings().state_bytes(), one);
  {
    std::lock_guard<std::mutex> hold(rig.cells.ref_holdings->mutex);
    rig.cells.ref_holdings->limits = RefLimits{100, 100, one + 10};
  }
  const std::string refused = set("ops/bob", rig.bob, "acme/site.git:refs/heads/next", 2);
  EXPECT_EQ(refusal_code_of(refused), "quota_exceeded") << refused;
  EXPECT_NE(refusal_from_text(refused).error.find("--ref-state-limit"), std::string::npos) << refused;
  EXPECT_EQ(set("ops/bob", rig.bob, main, 3, 1), "ok");
  EXPECT_EQ(remove("ops/bob", rig.bob, main, 3), "ok");
  EXPECT_EQ(holdings().state_bytes(), 0u);
  EXPECT_EQ(set("ops/bob", rig.bob, "acme/site.git:refs/heads/next", 2), "ok");
}

}  // namespace
}  // namespace orvel::testing
