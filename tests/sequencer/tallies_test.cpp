/*
 * Checks the running tallies folded from landed ops: who moved each ref and how often, which
 * reviews a move landed, ops per signing key, workspace owners and the queue of open reviews. Most
 * tests drive a Landing, which applies an op to the view and then folds the same op into both
 * tallies, so each op has to fit the state the earlier ones left. The tests for branch keys and
 * the review queue call their functions directly.
 */
#include "sequencer/tallies.h"

#include <gtest/gtest.h>

#include "view/apply_op.h"

namespace orvel {
namespace {

ContentHash commit(char c) { return ContentHash{kCodecGitSha1, std::string(20, c)}; }

// Lands ops one by one: applies each to the view, then folds it, as the
// sequencer does for every landed entry.
struct Landing {
  MaterializedView view;
  ConcentrationTally tally;
  WorkspaceTally workspaces;
  uint64_t seq = 0;

  // The op goes to the view first, because the fold is handed the view as it stands after the op.
  // A refused op fails the assertion and returns from land alone: seq and the tallies stay as they
  // were, and the calling test carries on.
  void land(OpKind kind, std::optional<std::string> key, const std::string& channel = "ops") {
    ViewOp op;
    op.kind = std::move(kind);
    auto applied = apply_op(view, op);
    ASSERT_TRUE(applied) << applied.error().debug();
    OpEntry e;
    e.seq = seq++;
    e.workspace = channel;
    // A missing key leaves author_sig unset, which is how a test lands an unsigned entry.
    if (key) e.author_sig = Witness{*key, std::string(64, '\0'), {}, {}, {}, {}};
    fold_concentration(tally, e, op, view);
    note_workspace_owner(workspaces, channel, op);
  }
};

RefMove mover(std::optional<std::string> key, std::string channel, std::vector<Requester> landed = {}) {
  return RefMove{std::move(key), std::move(channel), std::move(landed)};
}

TEST(BranchRefKey, Table) {
  // The part before the colon is optional, but a name must follow refs/heads/. In the last case
  // that name is ":refs/heads/" when the key is split at its first colon; splitting at the last
  // colon would leave no name.
  const std::pair<const char*, bool> cases[] = {
      {"acme/site:refs/heads/main", true}, {"refs/heads/main", true},     {"acme/site:refs/heads/", false},
      {"refs/heads/", false},              {"acme/site:refs/tags/v1", false}, {"acme/site:refs/heads/a/b", true},
      {"x:refs/heads/:refs/heads/", true},
  };
  for (auto [key, branch] : cases) EXPECT_EQ(is_branch_ref_key(key), branch) << key;
}

TEST(ConcentrationTally, BranchCreationThenUpdate) {
  Landing l;
  const std::string ref = "acme/site:refs/heads/main";
  l.land(op::SetRef{ref, commit('a'), std::nullopt}, "1e-k1", "alice");
  EXPECT_EQ(l.tally.branch_movers.at(ref), mover("1e-k1", "alice"));
  // Creating a ref, with no old commit, names its mover but counts as no update.
  EXPECT_TRUE(l.tally.update_movers.empty());

  l.land(op::SetRef{ref, commit('b'), commit('a')}, "1e-k2", "bob");
  EXPECT_EQ(l.tally.branch_movers.at(ref), mover("1e-k2", "bob"));
  ASSERT_EQ(l.tally.update_movers.at(ref).size(), 1u);
  EXPECT_EQ(l.tally.update_movers.at(ref).at(mover("1e-k2", "bob")), 1u);
  // Landing numbers entries from 0, so the second op has seq 1.
  EXPECT_EQ(l.tally.last_seq, 1u);
  EXPECT_EQ(l.tally.ops_per_key.at("1e-k1"), 1u);
  EXPECT_EQ(l.tally.ops_per_key.at("1e-k2"), 1u);
}

TEST(ConcentrationTally, TagsAndBareHeadsNeverBecomeBranchMovers) {
  Landing l;
  const std::string tag = "acme/site:refs/tags/v1";
  const std::string bare = "acme/site:refs/heads/";
  l.land(op::SetRef{tag, commit('a'), std::nullopt}, "1e-k1");
  l.land(op::SetRef{tag, commit('b'), commit('a')}, "1e-k1");
  l.land(op::SetRef{bare, commit('a'), std::nullopt}, "1e-k1");
  EXPECT_TRUE(l.tally.branch_movers.empty());
  // The tag was set twice, but the first set created it, so one update is counted.
  EXPECT_EQ(l.tally.update_movers.at(tag).at(mover("1e-k1", "ops")), 1u);
}

TEST(ConcentrationTally, DeleteRefKeepsUpdateHistory) {
  Landing l;
  const std::string ref = "acme/site:refs/heads/topic";
  l.land(op::SetRef{ref, commit('a'), std::nullopt}, "1e-k1");
  l.land(op::SetRef{ref, commit('b'), commit('a')}, "1e-k1");
  l.land(op::DeleteRef{ref, commit('b')}, "1e-k1");
  EXPECT_FALSE(l.tally.branch_movers.contains(ref));
  EXPECT_EQ(l.tally.update_movers.at(ref).at(mover("1e-k1", "ops")), 1u);
}

TEST(ConcentrationTally, LandingNamesRequestersOfApprovedReviewsOnce) {
  Landing l;
  const std::string ref = "acme/site:refs/heads/main";
  l.land(op::SetRef{ref, commit('a'), std::nullopt}, "1e-node", "node/queue");
  // Two approved reviews by the same requester, and one unapproved one by another, all for commit b.
  for (const char* id : {"r1", "r2"}) {
    l.land(op::RequestReview{id, commit('b'), {"rev"}, ref}, "1e-req", "carol");
    l.land(op::PostVerdict{id, "rev", Verdict::Approve, ""}, "1e-rev", "rev");
  }
  l.land(op::RequestReview{"r3", commit('b'), {"rev"}, ref}, "1e-other", "dave");
  // Names commit c, so the move to b leaves it out of landed_reviews.
  l.land(op::RequestReview{"r4", commit('c'), {"rev"}, ref}, "1e-other", "dave");

  l.land(op::SetRef{ref, commit('b'), commit('a')}, "1e-node", "node/queue");
  // Approval decides who is named, not what lands: r3 has no verdict yet is among the landed
  // reviews, while dave is missing from the move. Carol asked for both r1 and r2 but appears once.
  RefMove expected = mover("1e-node", "node/queue", {Requester{"1e-req", "carol"}});
  EXPECT_EQ(l.tally.branch_movers.at(ref), expected);
  EXPECT_EQ(l.tally.landed_reviews, (std::set<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(l.tally.verdicts_per_review.at("r1"), 1u);
  EXPECT_EQ(l.tally.review_requesters.at("r3"), (Requester{"1e-other", "dave"}));
}

// A review lands every time its ref is set to its commit, archived or not,
// and only on the ref it names.
TEST(ConcentrationTally, ReviewsLandOnEveryMoveToTheirTarget) {
  Landing l;
  const std::string main = "acme/site:refs/heads/main";
  const std::string other = "acme/site:refs/heads/other";
  const RefMove bare = mover("1e-node", "node/queue");
  const RefMove landing_carol = mover("1e-node", "node/queue", {Requester{"1e-req", "carol"}});
  l.land(op::SetRef{main, commit('a'), std::nullopt}, "1e-node", "node/queue");
  l.land(op::SetRef{other, commit('a'), std::nullopt}, "1e-node", "node/queue");
  l.land(op::RequestReview{"r1", commit('b'), {"rev"}, main}, "1e-req", "carol");
  l.land(op::PostVerdict{"r1", "rev", Verdict::Approve, ""}, "1e-rev", "rev");

  // Landed, moved away, then back to the reviewed commit: both landings name carol.
  l.land(op::SetRef{main, commit('b'), commit('a')}, "1e-node", "node/queue");
  // A move to a commit no review names carries no requesters, so it is counted under the bare
  // mover.
  l.land(op::SetRef{main, commit('c'), commit('b')}, "1e-node", "node/queue");
  l.land(op::SetRef{main, commit('b'), commit('c')}, "1e-node", "node/queue");
  EXPECT_EQ(l.tally.branch_movers.at(main), landing_carol);
  // Main moved to commit b twice; its first set, to commit a, created the ref and counts for
  // neither mover.
  EXPECT_EQ(l.tally.update_movers.at(main).at(landing_carol), 2u);
  EXPECT_EQ(l.tally.update_movers.at(main).at(bare), 1u);

  // Archived approved: a later landing still names its requester.
  l.land(op::ArchiveReview{"r1", false}, "1e-node", "node/queue");
  l.land(op::SetRef{main, commit('c'), commit('b')}, "1e-node", "node/queue");
  l.land(op::SetRef{main, commit('b'), commit('c')}, "1e-node", "node/queue");
  EXPECT_EQ(l.tally.update_movers.at(main).at(landing_carol), 3u);

  // Landing it on another ref does nothing; a second request for its id is refused.
  l.land(op::SetRef{other, commit('b'), commit('a')}, "1e-node", "node/queue");
  EXPECT_EQ(l.tally.branch_movers.at(other), bare);
  // Called directly because land asserts that the op is accepted; this also bypasses the fold, so
  // the tallies stay untouched.
  EXPECT_FALSE(apply_op(l.view, ViewOp{1, op::RequestReview{"r1", commit('b'), {"rev"}, other}, {}, {}, {}}));
  EXPECT_EQ(l.tally.review_ids_by_target_ref.at(ReviewTarget{main, commit('b')}), std::vector<std::string>{"r1"});
  EXPECT_FALSE(l.tally.review_ids_by_target_ref.contains(ReviewTargetView{other, commit('b')}));
  EXPECT_EQ(l.tally.landed_reviews, (std::set<std::string>{"r1"}));
}

// The index of review targets grows well past the first size of the filter
// in front of it (a rebuild at every doubling); every review requested before
// still lands, and a commit no review names lands none.
TEST(ConcentrationTally, EveryRequestedTargetLandsAfterTheIndexGrows) {
  Landing l;
  const std::string main = "acme/site:refs/heads/main";
  // The padding keeps the digests at 20 bytes and distinct: 7 gives "t7" and eighteen x's, 70
  // gives "t70" and seventeen.
  auto target = [](int i) {
    std::string digest = "t" + std::to_string(i);
    digest.resize(20, 'x');
    return ContentHash{kCodecGitSha1, digest};
  };
  constexpr int kReviews = 3000;
  for (int i = 0; i < kReviews; ++i) {
    l.land(op::RequestReview{"r" + std::to_string(i), target(i), {}, main}, "1e-req", "carol");
  }
  ASSERT_EQ(l.tally.review_ids_by_target_ref.size(), static_cast<size_t>(kReviews));
  std::optional<ContentHash> head;
  // Every seventh review is landed, 429 moves from r0 to r2996, so targets indexed early and late
  // are both looked up.
  for (int i = 0; i < kReviews; i += 7) {
    l.land(op::SetRef{main, target(i), head}, "1e-node", "node/queue");
    head = target(i);
    EXPECT_TRUE(l.tally.landed_reviews.contains("r" + std::to_string(i))) << i;
  }
  const size_t landed = l.tally.landed_reviews.size();
  // The review targets all start with 't', so a digest of z's matches none of them and the count
  // must not move.
  l.land(op::SetRef{main, commit('z'), head}, "1e-node", "node/queue");
  EXPECT_EQ(l.tally.landed_reviews.size(), landed);
}

// Movers that differ in one field only are counted apart (the hash and the
// look-up by borrowed fields agree with equality).
TEST(ConcentrationTally, UpdateMoversCountEachDistinctMover) {
  Landing l;
  const std::string ref = "acme/site:refs/tags/v1";
  l.land(op::SetRef{ref, commit('a'), std::nullopt}, "1e-k", "a");
  // The first and last pairs are equal, so the six updates give five distinct movers, with a count
  // of 2 for that pair.
  const std::pair<std::optional<std::string>, std::string> movers[] = {
      {"1e-k", "a"}, {"1e-k", "b"}, {std::nullopt, "a"}, {"1e-kk", "a"}, {"", "a"}, {"1e-k", "a"}};
  char c = 'a';
  for (const auto& [key, channel] : movers) {
    // Each update goes one letter on from the current commit: a to b first, f to g last.
    l.land(op::SetRef{ref, commit(static_cast<char>(c + 1)), commit(c)}, key, channel);
    ++c;
  }
  const auto& counted = l.tally.update_movers.at(ref);
  EXPECT_EQ(counted.size(), 5u);
  EXPECT_EQ(counted.at(mover("1e-k", "a")), 2u);
  EXPECT_EQ(counted.at(mover(std::nullopt, "a")), 1u);
  EXPECT_EQ(counted.at(mover("", "a")), 1u);
}

TEST(ConcentrationTally, UnsignedEntriesCountForNoKey) {
  Landing l;
  l.land(op::SetRef{"a:refs/heads/x", commit('a'), std::nullopt}, std::nullopt, "git/alice");
  EXPECT_TRUE(l.tally.ops_per_key.empty());
  EXPECT_EQ(l.tally.branch_movers.at("a:refs/heads/x"), mover(std::nullopt, "git/alice"));
}

TEST(WorkspaceTally, FirstLiveClaimantKeepsTheWorkspace) {
  Landing l;
  l.land(op::SetWorkspaceHead{"w1", commit('a'), std::nullopt}, "1e-k", "alice");
  // Bob moves the head but does not become the owner; alice holds w1 until it is deleted.
  l.land(op::SetWorkspaceHead{"w1", commit('b'), commit('a')}, "1e-k", "bob");
  EXPECT_EQ(l.workspaces.owners.at("w1"), "alice");
  l.land(op::DeleteWorkspace{"w1"}, "1e-k", "alice");
  EXPECT_FALSE(l.workspaces.owners.contains("w1"));
  // The delete removed the workspace, so this head is set with no old commit and its channel
  // becomes the new owner.
  l.land(op::SetWorkspaceHead{"w1", commit('c'), std::nullopt}, "1e-k", "bob");
  EXPECT_EQ(l.workspaces.owners.at("w1"), "bob");
}

TEST(OpenReviewQueue, RequestsAppendArchivesRemoveEveryCopy) {
  OpenReviewQueue q;
  auto now = std::chrono::steady_clock::now();
  auto request = [](const char* id) { return ViewOp{1, op::RequestReview{id, commit('a'), {}, {}}, {}, {}, {}}; };
  track_open_review(q, request("r1"), now);
  track_open_review(q, request("r2"), std::nullopt);
  // A repeated id is queued again, not merged, giving three entries; the archive below then
  // removes both copies of r1.
  track_open_review(q, request("r1"), now);
  ASSERT_EQ(q.reviews.size(), 3u);
  EXPECT_TRUE(q.changed);
  EXPECT_EQ(q.reviews[0].started, now);
  EXPECT_FALSE(q.reviews[1].started);

  // Clearing the flag by hand before a step makes a true afterwards the work of that call alone.
  q.changed = false;
  track_open_review(q, ViewOp{1, op::ArchiveReview{"r1", false}, {}, {}, {}}, std::nullopt);
  ASSERT_EQ(q.reviews.size(), 1u);
  EXPECT_EQ(q.reviews[0].id, "r2");
  EXPECT_TRUE(q.changed);

  q.changed = false;
  track_open_review(q, ViewOp{1, op::ArchiveReview{"nope", true}, {}, {}, {}}, std::nullopt);
  // An archive marks the queue changed even when no queued review has its id.
  EXPECT_TRUE(q.changed);

  q.changed = false;
  track_open_review(q, ViewOp{1, op::SetRef{"a:refs/heads/m", commit('a'), {}}, {}, {}, {}}, std::nullopt);
  EXPECT_FALSE(q.changed);
  track_open_review(q, ViewOp{1, op::PostComment{"r2", "c", "a", "b"}, {}, {}, {}}, std::nullopt);
  EXPECT_TRUE(q.changed);
}

}  // namespace
}  // namespace orvel
