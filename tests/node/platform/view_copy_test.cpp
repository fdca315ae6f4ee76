// Copies of the view and the concentration tally taken for the view document:
// they must equal the live state at one moment, whether the copy is made from
// the view itself or from the shadow brought up to date with the noted ops.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "decider_fixture.h"
#include "view/apply_op.h"

namespace orvel::testing {
namespace {

std::string branch(int i) { return "acme/site.git:refs/heads/b" + std::to_string(i); }

// The live view and tally, copied under their locks as a plain reader would.
ViewAndTally live_state(PlatformCells& cells) {
  auto guard = cells.view->lock();
  std::lock_guard<std::mutex> hold(cells.concentration->mutex);
  return ViewAndTally{guard.view(), cells.concentration->tally};
}

TEST(ViewCopy, EveryCopyEqualsTheLiveViewAndTallyAsOpsLand) {
  DeciderRig rig;
  int at_same_moment = 0;
  auto copy = [&] { return rig.cells.view->copy(*rig.cells.concentration, [&] { ++at_same_moment; }); };

  ViewAndTally first = copy();  // starts the shadow from the view itself
  ViewAndTally live = live_state(rig.cells);
  EXPECT_EQ(first.view, live.view);
  EXPECT_EQ(first.tally, live.tally);

  rig.land("ops/bob", op::SetRef{kMain, commit_id(1), std::nullopt}, rig.bob);
  rig.land("ops/bob", op::RequestReview{"r1", commit_id(2), {"alice"}, std::string(kMain)}, rig.bob);
  rig.land("ops/alice", op::SetRef{branch(1), commit_id(3), std::nullopt}, rig.alice);
  rig.land("ops/bob", op::SetRef{kMain, commit_id(2), commit_id(1)}, rig.bob);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ViewAndTally got = copy();  // brought up to date from the noted ops
    live = live_state(rig.cells);
    EXPECT_EQ(got.view, live.view);
    EXPECT_EQ(got.tally, live.tally);
    EXPECT_EQ(got.view.refs.at(kMain), commit_id(2));
    EXPECT_TRUE(got.tally.landed_reviews.count("r1")) << "the fold ran on the shadow too";
    rig.land("ops/alice", op::SetRef{branch(2 + round), commit_id(4), std::nullopt}, rig.alice);
  }
  EXPECT_EQ(at_same_moment, 3);
}

// The apply step of the node, on a cell of its own: apply, fold, note.
void land(ViewCell& view, ConcentrationCell& concentration, const OpEntry& entry, const ViewOp& op,
          bool noted = true) {
  auto guard = view.lock();
  ASSERT_TRUE(apply_op(guard.view(), op));
  std::lock_guard<std::mutex> hold(concentration.mutex);
  fold_concentration(concentration.tally, entry, op, guard.view());
  if (noted) guard.applied(entry, op);
}

OpEntry entry_at(uint64_t seq) {
  OpEntry entry;
  entry.seq = seq;
  entry.workspace = "ops/bob";
  Witness w;
  w.key_id = "1e-bob";
  entry.author_sig = w;
  return entry;
}

ViewOp set_ref(std::string name, int commit, std::optional<int> prev) {
  ViewOp op;
  op.kind = op::SetRef{std::move(name), commit_id(commit), prev ? std::optional(commit_id(*prev)) : std::nullopt};
  return op;
}

TEST(ViewCopy, ACopyStartsOverFromTheViewWhenTheShadowCannotFollow) {
  struct Case {
    const char* name;
    int ops_between;  // SetRef ops landed between the two copies
    bool unnoted;     // one of them changes the view without a note
  };
  const Case cases[] = {
      {"within the lag bound", 3, false},
      {"more ops than the lag bound: the shadow is dropped", 12, false},
      {"a change the shadow never heard of makes a noted op fail there", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewCell view(MaterializedView{}, /*max_shadow_lag=*/5);
    ConcentrationCell concentration;
    uint64_t seq = 0;
    land(view, concentration, entry_at(seq++), set_ref(kMain, 1, std::nullopt));
    (void)view.copy(concentration);
    int commit = 1;
    for (int i = 0; i < c.ops_between; ++i) {
      const bool hidden = c.unnoted && i == 0;
      land(view, concentration, entry_at(seq++), set_ref(kMain, commit + 1, commit), !hidden);
      ++commit;
    }
    ViewAndTally got = view.copy(concentration);
    auto guard = view.lock();
    EXPECT_EQ(got.view, guard.view());
    std::lock_guard<std::mutex> hold(concentration.mutex);
    EXPECT_EQ(got.tally, concentration.tally);
  }
}

// Entries of megabytes (an attestation of many refs) landing while no one
// copies the view are kept for the shadow only up to the byte bound; the
// next copy starts over from the view and is still exact.
TEST(ViewCopy, WhatIsKeptForTheShadowIsBoundedInBytes) {
  const size_t bound = size_t{1} << 20;
  ViewCell view(MaterializedView{}, /*max_shadow_lag=*/1000, bound);
  ConcentrationCell concentration;
  uint64_t seq = 0;
  land(view, concentration, entry_at(seq++), set_ref(kMain, 1, std::nullopt));
  (void)view.copy(concentration);
  int commit = 1;
  for (int i = 0; i < 40; ++i) {
    OpEntry big = entry_at(seq++);
    big.payload.assign(100 * 1024, 'x');
    land(view, concentration, big, set_ref(kMain, commit + 1, commit));
    ++commit;
    EXPECT_LE(view.kept_bytes(), bound) << "after " << i + 1 << " entries";
  }
  ViewAndTally got = view.copy(concentration);
  auto guard = view.lock();
  EXPECT_EQ(got.view, guard.view());
}

TEST(ViewCopy, CopiesTakenWhileOpsLandDescribeOneMoment) {
  ViewCell view(MaterializedView{}, /*max_shadow_lag=*/64);
  ConcentrationCell concentration;
  constexpr int kOps = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kOps; ++i) {
      land(view, concentration, entry_at(static_cast<uint64_t>(i)), set_ref(branch(i), i + 1, std::nullopt));
    }
    done = true;
  });
  int copies = 0;
  while (!done || copies < 3) {
    ViewAndTally got = view.copy(concentration);
    ++copies;
    // The tally was folded from exactly the ops the view holds.
    const uint64_t applied = got.view.position;
    if (applied == 0) {
      EXPECT_FALSE(got.tally.last_seq);
    } else {
      ASSERT_TRUE(got.tally.last_seq);
      EXPECT_EQ(*got.tally.last_seq + 1, applied);
      EXPECT_EQ(got.tally.ops_per_key.at("1e-bob"), applied);
    }
  }
  writer.join();
  ViewAndTally last = view.copy(concentration);
  EXPECT_EQ(last.view.position, static_cast<uint64_t>(kOps));
  auto guard = view.lock();
  EXPECT_EQ(last.view, guard.view());
}

}  // namespace
}  // namespace orvel::testing
