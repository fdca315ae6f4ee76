// The node's signer and ref lander against a running platform.
#include <gtest/gtest.h>

#include "node/mergequeue/queue_wiring.h"
#include "node/platform/platform_rig.h"
#include "view/op_decode.h"

namespace orvel::testing {
namespace {

// Every field except the scope is fixed, so ops from two calls differ only in the scope the test
// passes in.
ViewOp check_op(std::optional<OpScope> scope) {
  ViewOp op;
  op.format_version = 1;
  op.kind = op::RecordCheck{commit_id(7), "ci/queue", CheckStatus::Passed, "passed", "node/queue", std::nullopt};
  op.scope = std::move(scope);
  return op;
}

TEST(SignQueueOp, ScopesACopyToTheNodeAndTheNewestEntryAndSignsIt) {
  PlatformRig rig;
  QueueSigningContext context = queue_signing_context(*rig.platform);
  KeyRing ring;
  // The signature check below verifies against this ring, so the node's key has to be registered
  // first.
  ASSERT_TRUE(register_key(ring, rig.node.public_key()));

  // An empty window: node only. A scope the op carried is replaced; the
  // caller's op is left as it was.
  const OpScope foreign{commit_id(9), commit_id(8)};
  const ViewOp given = check_op(foreign);
  SignedQueueOp first = sign_queue_op(context, "node/queue", given);
  EXPECT_EQ(given.scope, std::optional<OpScope>(foreign));
  Result<ViewOp, ViewError> decoded = decode_view_op(first.payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->scope, std::optional<OpScope>(OpScope{rig.node.key_hash(), std::nullopt}));
  EXPECT_EQ(decoded->kind, given.kind);
  EXPECT_TRUE(verify_payload_signature(ring, "node/queue", first.payload, first.author));

  // After a landing the head is that entry's hash, and the op lands.
  SequencerSubmitter submitter(rig.platform->handle);
  Result<QueueLanding, std::string> landed = submitter.submit("node/queue", first.payload, first.author);
  ASSERT_TRUE(landed) << landed.error();
  // The context is the one made before the landing, so expecting the landed hash here means the
  // signer reads the newest entry when it signs, not when the context is built.
  SignedQueueOp second = (*make_queue_signer(context))("node/queue", check_op(std::nullopt));
  EXPECT_EQ(decode_view_op(second.payload)->scope, std::optional<OpScope>(OpScope{rig.node.key_hash(), landed->hash}));
}

// Keeps each payload before refusing it, so a test can decode what a lander tried to send although
// nothing lands.
class RefusingSubmitter final : public QueueSubmitter {
 public:
  Result<QueueLanding, std::string> submit(const std::string&, std::string payload, std::optional<Witness>) override {
    payloads.push_back(std::move(payload));
    return Err(std::string("refused"));
  }
  std::vector<std::string> payloads;
};

TEST(RefLander, ARefusedLandingKeepsTheOldTipAndMovesNothing) {
  PlatformRig rig;
  QueueSigningContext context = queue_signing_context(*rig.platform);
  // The lander starts with commit 1 as its tip. The repository path does not exist, yet the
  // outcome expected below is the submitter's own "refused" text.
  RefLander lander("/nonexistent-repository", "main", "o/r.git:refs/heads/main", commit_id(1), rig.platform->node_key,
                   queue_scope_source(context));
  EXPECT_EQ(lander.name(), "ref");
  RefusingSubmitter refusing;
  const std::string hex2 = *git_oid_hex(commit_id(2));
  EXPECT_EQ(lander.land(refusing, QueueEntry{"ignored", "", "", {}, 5}, commit_id(2), hex2),
            LandOutcome::refused("refused"));
  EXPECT_EQ(lander.last_tip(), std::optional<ContentHash>(commit_id(1)));
  // Tried again, it names the same prev.
  (void)lander.land(refusing, QueueEntry{}, commit_id(2), hex2);
  ASSERT_EQ(refusing.payloads.size(), 2u);
  // The two calls pass different queue entries, so equal bytes show that neither the entry nor the
  // earlier refusal changes the op. A tip moved to commit 2 would alter prev and break the match.
  EXPECT_EQ(refusing.payloads[0], refusing.payloads[1]);
  Result<ViewOp, ViewError> sent = decode_view_op(refusing.payloads[0]);
  ASSERT_TRUE(sent);
  const auto* set = std::get_if<op::SetRef>(&sent->kind);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->prev, std::optional<ContentHash>(commit_id(1)));
  EXPECT_EQ(set->name, "o/r.git:refs/heads/main");
}

}  // namespace
}  // namespace orvel::testing
