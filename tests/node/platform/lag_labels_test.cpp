// What the decider tells the lag journal: the labels of the op last checked,
// and a compare-and-swap failure of the view.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "decider_fixture.h"
#include "sequencer/lag_event.h"

namespace orvel::testing {
namespace {

class RecordingSink final : public LagSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<LagEvent>> events) : events_(std::move(events)) {}
  void record(LagEvent event) override { events_->push_back(std::move(event)); }
  bool enabled() const override { return true; }

 private:
  std::shared_ptr<std::vector<LagEvent>> events_;
};

TEST(LagLabels, FollowTheStepsTheLastCheckPassed) {
  DeciderRig rig;
  // Without a journal no label is made.
  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  EXPECT_EQ(rig.decider->decision_lag_labels().actor_id, std::nullopt);
  EXPECT_EQ(rig.decider->decision_lag_labels().op_type, std::nullopt);

  auto events = std::make_shared<std::vector<LagEvent>>();
  rig.cells.lag_switch.install(std::make_unique<RecordingSink>(events));

  // Admitted: both labels.
  rig.check(signed_request("ops/bob", view_op(op::DeleteRef{kMain, commit_id(1)}), rig.bob));
  EXPECT_EQ(rig.decider->decision_lag_labels().actor_id, rig.bob.key_id());
  EXPECT_EQ(rig.decider->decision_lag_labels().op_type, "DeleteRef");
  // Refused at the decode: the signer only.
  std::string junk = "[]";
  rig.check(SequencerRequest{"ops/bob", junk, rig.bob.sign("ops/bob", junk)});
  EXPECT_EQ(rig.decider->decision_lag_labels().actor_id, rig.bob.key_id());
  EXPECT_EQ(rig.decider->decision_lag_labels().op_type, std::nullopt);
  // Refused at the signature: neither.
  SequencerRequest forged = signed_request("ops/bob", view_op(op::DeleteRef{kMain, commit_id(1)}), rig.bob);
  forged.author_sig->signature[0] ^= 1;
  rig.check(forged);
  EXPECT_EQ(rig.decider->decision_lag_labels().actor_id, std::nullopt);
  EXPECT_EQ(rig.decider->decision_lag_labels().op_type, std::nullopt);

  // A failed compare-and-swap is journaled with both heads.
  EXPECT_EQ(refusal_code_of(rig.check(
                signed_request("ops/bob", view_op(op::SetRef{kMain, commit_id(3), commit_id(2)}), rig.bob))),
            "stale_head");
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->back(),
            (LagEvent{LagEvent::CasFailure{"ops/bob", digest_text(commit_id(2)), digest_text(commit_id(1))}}));
  // A ref the view does not hold has no actual head.
  rig.check(signed_request("ops/bob", view_op(op::SetRef{"acme/site.git:refs/heads/x", commit_id(3), commit_id(2)}),
                           rig.bob));
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back(), (LagEvent{LagEvent::CasFailure{"ops/bob", digest_text(commit_id(2)), std::nullopt}}));
}

}  // namespace
}  // namespace orvel::testing
