/*
 * Checks how finished train members become landed entries. land_ready_entries hands them to the
 * queue's lander in order, and the queue's state, landed set, train size and the merged list must
 * move with each landing that counts. The lander answers from a script, so a test can place a
 * refusal or a stall at a chosen call and then look at what stays in the ready list. One test
 * drives a stall through run_queue_round instead, and the last ones cover WorkspaceLander's
 * submission and NullHook.
 */
#include <gtest/gtest.h>

#include "queue/landing.h"
#include "queue_fakes.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using testing::entry;
using testing::event_texts;
using testing::FakeSpeculator;
using testing::FakeSubmitter;
using testing::FakeWorld;
using testing::RecordingHook;

// A lander that answers from a script, one outcome per call, and records
// what it was asked.
class ScriptedLander final : public Lander {
 public:
  std::vector<LandOutcome> script;
  std::vector<std::pair<uint64_t, ContentHash>> calls;
  std::string name() const override { return "scripted"; }
  LandOutcome land(QueueSubmitter&, const QueueEntry& e, const ContentHash& state, const std::string&) override {
    calls.emplace_back(e.ordinal, state);
    // The call was recorded just above, so calls.size() is 1 on the first call and the index is 0.
    // Once the script runs out the answer is landed(), so an empty script lets every landing
    // succeed.
    LandOutcome o = calls.size() <= script.size() ? script[calls.size() - 1] : LandOutcome::landed();
    return o;
  }
};

struct Rig {
  // Members are built in declaration order: world must stand before q, whose speculator is
  // constructed from it.
  FakeWorld world;
  MergeQueue q{"T", std::make_unique<FakeSpeculator>(world)};
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  // Borrowed: q.lander owns the object, so the pointer holds only while q keeps that lander.
  ScriptedLander* lander = nullptr;
  FakeSubmitter sequencer;
  std::vector<uint64_t> merged;

  Rig(uint32_t train_size, uint32_t max_train, std::vector<LandOutcome> script) {
    q.train_size = train_size;
    q.max_train = max_train;
    q.hook = hook;
    auto l = std::make_unique<ScriptedLander>();
    l->script = std::move(script);
    // The raw pointer has to be taken before the move, which leaves l empty.
    lander = l.get();
    q.lander = std::move(l);
  }
  // States pile up on the base "T": members(2) yields "T|s1" and "T|s1|s2". Each state thus
  // contains the entries before it, which is why members may only land in order.
  static std::deque<TrainMember> members(uint64_t n) {
    std::deque<TrainMember> out;
    std::string state = "T";
    for (uint64_t i = 1; i <= n; ++i) {
      state += "|s" + std::to_string(i);
      out.push_back(TrainMember{entry(i), state});
    }
    return out;
  }
};

TEST(LandReadyEntries, AnEmptyListChangesNothing) {
  Rig rig(5, 20, {});
  std::deque<TrainMember> ready;
  EXPECT_TRUE(land_ready_entries(rig.q, rig.sequencer, ready, rig.merged, "x").ok());
  EXPECT_EQ(rig.q.state, "T");
  EXPECT_TRUE(rig.merged.empty());
  EXPECT_TRUE(rig.q.landed.empty());
  EXPECT_EQ(rig.q.train_size, 5u);
  EXPECT_TRUE(rig.hook->events.empty());
}

TEST(LandReadyEntries, ARefusalLeavesTheRefusedMemberAndThoseAfterIt) {
  Rig rig(5, 20, {LandOutcome::landed(), LandOutcome::refused("cas failed")});
  std::deque<TrainMember> ready = Rig::members(3);
  Status<std::string> s = land_ready_entries(rig.q, rig.sequencer, ready, rig.merged, "train landed clean");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "landing refused: cas failed");
  EXPECT_EQ(rig.q.state, "T|s1");
  EXPECT_EQ(rig.q.landed, (std::set<std::string>{"change:s1"}));
  EXPECT_EQ(rig.merged, std::vector<uint64_t>{1});
  // One landing grows the size by one, 5 to 6; the refusal itself does not change it.
  EXPECT_EQ(rig.q.train_size, 6u);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].entry.ordinal, 2u);
  EXPECT_EQ(ready[1].entry.ordinal, 3u);
  // The lander got the state's id, and was not asked about the third.
  ASSERT_EQ(rig.lander->calls.size(), 2u);
  EXPECT_EQ(rig.lander->calls[0].second, blake3_content_hash("T|s1"));
}

TEST(LandReadyEntries, GrowthOfTheTrainSize) {
  struct Case {
    uint32_t size, max;
    uint64_t members;
    uint32_t after;
    std::vector<std::string> events;
  };
  // Growth is one step per landed member, capped at max. From 18 with a max of 20, three landings
  // give 19, then 20, then no change, so three members leave only two events.
  const Case cases[] = {
      {20, 20, 3, 20, {}},
      {18, 20, 3, 20, {"18>19:green prefix landed", "19>20:green prefix landed"}},
      {1, 20, 2, 3, {"1>2:green prefix landed", "2>3:green prefix landed"}},
  };
  for (const Case& c : cases) {
    Rig rig(c.size, c.max, {});
    std::deque<TrainMember> ready = Rig::members(c.members);
    ASSERT_TRUE(land_ready_entries(rig.q, rig.sequencer, ready, rig.merged, "green prefix landed").ok());
    EXPECT_EQ(rig.q.train_size, c.after);
    EXPECT_EQ(event_texts(rig.hook->events), c.events);
    EXPECT_EQ(rig.merged.size(), c.members);
  }
}

TEST(LandReadyEntries, ALandingThatCountsButStallsIsRecordedAndStops) {
  // Unlike a refusal, this outcome counts: the member leaves the ready list and enters state,
  // merged and landed, yet the call still returns an error. The text comes back without the
  // "landing refused: " prefix.
  Rig rig(5, 20, {LandOutcome::landed_stalled("landed but git kept refs/heads/main: locked")});
  std::deque<TrainMember> ready = Rig::members(2);
  Status<std::string> s = land_ready_entries(rig.q, rig.sequencer, ready, rig.merged, "train landed clean");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "landed but git kept refs/heads/main: locked");
  EXPECT_EQ(rig.q.state, "T|s1");
  EXPECT_EQ(rig.merged, std::vector<uint64_t>{1});
  EXPECT_EQ(rig.q.landed.count("change:s1"), 1u);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].entry.ordinal, 2u);
  EXPECT_EQ(rig.lander->calls.size(), 1u);
}

TEST(LandReadyEntries, ARoundStallsAfterALandingThatCountsButStalls) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  auto lander = std::make_unique<ScriptedLander>();
  lander->script = {LandOutcome::landed(), LandOutcome::landed_stalled("git refused")};
  q.lander = std::move(lander);
  q.pending = {entry(1), entry(2), entry(3)};
  testing::FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  // Entry 2 counts although its landing stalled, so the tip includes s2; entry 3 is not landed in
  // this round and stays pending for a later one.
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(r.stalled, std::optional<std::string>("git refused"));
  EXPECT_EQ(r.tip, "T|s1|s2");
  ASSERT_EQ(q.pending.size(), 1u);
  EXPECT_EQ(q.pending[0].ordinal, 3u);
}

TEST(WorkspaceLander, SubmitsAnUnsignedHeadMoveOnTheEntrysChannel) {
  WorkspaceLander lander;
  EXPECT_EQ(lander.name(), "workspace");
  FakeSubmitter sequencer;
  ContentHash state = blake3_content_hash("T|s1");
  EXPECT_EQ(lander.land(sequencer, entry(1), state, "T|s1"), LandOutcome::landed());
  ASSERT_EQ(sequencer.submitted.size(), 1u);
  EXPECT_EQ(sequencer.submitted[0].channel, "p1");
  ViewOp expected;
  // The head move carries the hash of the state, not its text, and is compared in encoded form.
  expected.kind = op::SetWorkspaceHead{"p1", state, std::nullopt};
  EXPECT_EQ(sequencer.submitted[0].payload, encode_view_op(expected));
  EXPECT_FALSE(sequencer.submitted[0].author.has_value());

  // The submitter's reason must come through unchanged as the lander's refusal.
  sequencer.refuse = [](const testing::Submission&) { return std::optional<std::string>("unsigned"); };
  EXPECT_EQ(lander.land(sequencer, entry(1), state, "T|s1"), LandOutcome::refused("unsigned"));
}

TEST(NullHook, AcceptsAnyEventAndIsNotEnabled) {
  NullHook hook;
  hook.record(WindowResize{1, 2, "x"});
  EXPECT_FALSE(hook.enabled());
}

}  // namespace
}  // namespace orvel
