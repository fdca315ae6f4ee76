// Signatures checked early on the submitting thread: the decider's answer is
// the one it gives without them, whatever the key ring did in between.
#include <gtest/gtest.h>

#include <string>

#include "decider_fixture.h"
#include "view/op_decode.h"

namespace orvel::testing {
namespace {

SequencerRequest prepared(DeciderRig& rig, std::string channel, unsigned commit, const Signer& signer) {
  SequencerRequest request =
      signed_request(std::move(channel), view_op(op::SetRef{kMain, commit_id(commit), std::nullopt}), signer);
  request.precheck = rig.checker->prepare(request);
  return request;
}

TEST(EarlyCheck, ARingChangeBetweenTheEarlyCheckAndTheDecision) {
  DeciderRig rig;
  const std::string others = rig.bob.public_hex() + "\n" + rig.carol.public_hex() + "\n";

  // Verified early against a ring that held alice's key, removed before the decision.
  SequencerRequest alice = prepared(rig, "ops/alice", 1, rig.alice);
  ASSERT_TRUE(early_check_of(alice)->signature.ok());
  rig.write_keys(others);
  EXPECT_EQ(rig.check(alice),
            fill(R"x({"code":"unknown_key","error":"signature check failed: UnknownKey(\"{ALICE}\")","next":"ask the operator to add your public key to the node's trusted-keys file (`orvel key <file> <you>` prints the line); it takes effect on the next request"})x",
                 {{"ALICE", rig.alice.key_id()}}));

  // Unknown early, added before the decision: checked again there, and admitted.
  SequencerRequest d = prepared(rig, "ops/dave", 2, dave());
  ASSERT_EQ(early_check_of(d)->signature.error().kind, SignatureError::Kind::UnknownKey);
  rig.write_keys(others + dave().public_hex() + "\n");
  EXPECT_EQ(rig.check(d), "ok");

  // The ring the early checks use follows the decider's refreshes.
  SequencerRequest again = prepared(rig, "ops/dave", 3, dave());
  EXPECT_TRUE(early_check_of(again)->signature.ok());
}

TEST(EarlyCheck, AnEarlyOutcomeStandsOnlyForTheKeyItWasMadeWith) {
  DeciderRig rig;
  // A request whose signature covers other bytes, with early outcomes that
  // claim it verified.
  SequencerRequest request =
      signed_request("ops/bob", view_op(op::SetRef{kMain, commit_id(1), std::nullopt}), rig.bob);
  request.author_sig = rig.bob.sign("ops/bob", "other bytes");
  auto claim = [&](std::string key) {
    return std::make_shared<const EarlyCheck>(signed_digest(request.channel, request.payload), std::move(key),
                                              rig.bob.key_hash(), decode_view_op(request.payload));
  };
  // Made with bob's key, which the ring still maps bob's key id to: reused,
  // the sequencer thread does not check it again.
  request.precheck = claim(rig.bob.public_key());
  EXPECT_EQ(rig.check(request), "ok");
  // Made with any other key: checked again, and refused.
  request.precheck = claim(rig.carol.public_key());
  EXPECT_EQ(refusal_code_of(rig.check(request)), "bad_signature");
  // Without an early check the answer is the same.
  request.precheck = nullptr;
  EXPECT_EQ(refusal_code_of(rig.check(request)), "bad_signature");
}

TEST(EarlyCheck, UnsignedRequestsGetNoneAndPayloadsAreDecodedEarly) {
  DeciderRig rig;
  EXPECT_EQ(rig.checker->prepare(SequencerRequest{"ops/bob", "{}", std::nullopt}), nullptr);
  SequencerRequest request = prepared(rig, "ops/bob", 1, rig.bob);
  const EarlyCheck* early = early_check_of(request);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->signed_digest, signed_digest("ops/bob", request.payload));
  EXPECT_EQ(early->signature.value(), rig.bob.key_hash());
  ASSERT_TRUE(early->op.ok());
  EXPECT_EQ(early->op->kind.index(), OpKind(op::SetRef{}).index());
}

}  // namespace
}  // namespace orvel::testing
