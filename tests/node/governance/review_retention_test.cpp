// Review retention through a running sequencer: which reviews a pass
// archives, lapses on the platform's monotonic clock, batches beyond the node
// key's admission quota, and the pass at start-up.
#include <gtest/gtest.h>

#include "governance_rig.h"
#include "node/governance/review_retention.h"
#include "sequencer/sequencer_handle.h"

namespace orvel::testing {
namespace {

using std::chrono::seconds;

// With lapse left out, an unfinished review stays open even when it is beyond the limit.
ReviewRetentionConfig retention(uint64_t limit, std::optional<seconds> lapse = std::nullopt) {
  return ReviewRetentionConfig{limit, lapse};
}

// Reads the landed log instead of a pass's own outcome, so it shows what was really sequenced, in
// log order, as review id and lapsed flag.
std::vector<std::pair<std::string, bool>> archivings(const GovernanceRig& rig) {
  std::vector<std::pair<std::string, bool>> out;
  for (const LandedRecord& r : rig.landed()) {
    if (const auto* a = std::get_if<op::ArchiveReview>(&r.op.kind)) {
      EXPECT_EQ(r.channel, "node/archive");
      out.emplace_back(a->id, a->lapsed);
    }
  }
  return out;
}

using Archived = std::vector<std::pair<std::string, bool>>;

TEST(ReviewRetention, ArchivesOnlyTheExcessOldestFirst) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::optional<seconds> lapse;
    seconds elapsed;
    // reviews oldest first: id, complete
    std::vector<std::pair<std::string, bool>> reviews;
    // The ids the pass itself reports; ops below holds the same archivings as read back from the
    // log, where the lapsed flag can be checked too.
    std::vector<std::string> archived;
    Archived ops;
  };
  // Limit 1 with a unfinished and b complete leaves one review too many. Without a lapse, a is
  // passed over and b goes although it is newer. With a lapse of 60 seconds, a goes at 61 seconds
  // with its flag true, but at 59 it is still b that goes. Three reviews under a limit of 3 leave
  // no excess, so even a lapse of 0 archives nothing.
  const Case cases[] = {
      {"limit 2, three complete", 2, {}, seconds(0), {{"a", true}, {"b", true}, {"c", true}}, {"a"}, {{"a", false}}},
      {"limit 0 archives every complete", 0, {}, seconds(0), {{"a", true}, {"b", false}, {"c", true}}, {"a", "c"},
       {{"a", false}, {"c", false}}},
      {"older incomplete stays without lapse", 1, {}, seconds(0), {{"a", false}, {"b", true}}, {"b"}, {{"b", false}}},
      {"older incomplete lapses", 1, seconds(60), seconds(61), {{"a", false}, {"b", true}}, {"a"}, {{"a", true}}},
      {"not yet lapsed", 1, seconds(60), seconds(59), {{"a", false}, {"b", true}}, {"b"}, {{"b", false}}},
      {"lapse 0 still only beyond the limit", 2, seconds(0), seconds(0), {{"a", false}, {"b", false}, {"c", false}},
       {"a"}, {{"a", true}}},
      {"at the limit nothing runs", 3, seconds(0), seconds(100), {{"a", false}, {"b", true}, {"c", true}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are fixed at construction and the ids repeat between cases, so each case needs a
    // rig of its own.
    GovernanceRig rig(retention(c.limit, c.lapse));
    for (const auto& [id, complete] : c.reviews) {
      rig.open_review(id, {"ops2"});
      // ops2 is the one assigned reviewer, so its verdict alone completes the review.
      if (complete) rig.verdict(id, "ops2");
    }
    rig.clock->advance(c.elapsed);
    RetentionOutcome outcome = archive_lapsed_reviews(*rig.platform);
    EXPECT_EQ(outcome.archived, c.archived);
    EXPECT_TRUE(outcome.errors.empty()) << nlohmann::json(outcome.errors).dump();
    EXPECT_EQ(archivings(rig), c.ops);
    // A second pass right after finds nothing more to do.
    EXPECT_TRUE(archive_lapsed_reviews(*rig.platform).archived.empty());
  }
}

// A review without reviewers does not count as complete, so limit 0 alone leaves it open. The
// lapse bound is inclusive: at exactly 30 seconds it is archived, with the lapsed flag set.
TEST(ReviewRetention, UnassignedReviewIsArchivedOnlyByLapsing) {
  GovernanceRig rig(retention(0, seconds(30)));
  rig.open_review("u");
  EXPECT_TRUE(archive_lapsed_reviews(*rig.platform).archived.empty());
  rig.clock->advance(seconds(30));
  EXPECT_EQ(archive_lapsed_reviews(*rig.platform).archived, std::vector<std::string>{"u"});
  EXPECT_EQ(archivings(rig), (Archived{{"u", true}}));
}

TEST(ReviewRetention, RefusedArchivingIsReportedWithTheReviewId) {
  GovernanceRig rig(retention(0));
  rig.open_review("b", {"ops2"});
  rig.verdict("b", "ops2");
  // A review queued twice is selected twice; the second archiving is refused.
  {
    // The running platform shares this queue, so it is changed under its mutex, and the scope
    // releases the lock before the pass starts.
    std::lock_guard<std::mutex> hold(rig.platform->cells.open_reviews->mutex);
    rig.platform->cells.open_reviews->queue.reviews.push_back({"b", std::nullopt});
  }
  RetentionOutcome outcome = archive_lapsed_reviews(*rig.platform);
  // Limit 0 puts both queue entries beyond the limit. The first archiving lands and the second
  // becomes an error entry, so one refusal does not hide the success.
  ASSERT_EQ(outcome.archived, std::vector<std::string>{"b"});
  ASSERT_EQ(outcome.errors.size(), 1u) << nlohmann::json(outcome.errors).dump();
  EXPECT_EQ(outcome.errors[0]["review"], "b");
  EXPECT_EQ(outcome.errors[0]["code"], "duplicate_submission");  // the same archiving, signed twice
  EXPECT_TRUE(outcome.errors[0].contains("error"));
  EXPECT_TRUE(outcome.errors[0].contains("next"));
}

TEST(ReviewRetention, LargePassIsBatchedWithinTheNodeKeysQuota) {
  GovernanceRig rig(retention(0));
  constexpr int kReviews = 600;  // beyond the 512 undecided ops one key may have
  std::vector<SequencerRequest> setup;
  // Signs with the node's key whatever the channel, so the setup ops count against the same key's
  // quota as the archivings. The witness is made before the payload is moved into the request.
  auto add = [&](const std::string& channel, OpKind kind) {
    ViewOp op = node_view_op(std::move(kind), std::nullopt, std::nullopt);
    std::string payload = encode_view_op(op);
    Witness w = sign_payload(rig.node.keys(), channel, payload);
    setup.push_back(SequencerRequest{channel, std::move(payload), std::move(w)});
  };
  for (int i = 0; i < kReviews; ++i) {
    const std::string id = "r" + std::to_string(i);
    add("ops9/author", op::RequestReview{id, commit_id(7), {"ops2"}, std::nullopt});
    add("ops2", op::PostVerdict{id, "ops2", Verdict::Approve, ""});
    // Checked after both ops of a review are added, so a request and its verdict share a batch.
    // 400 ops stay under the quota of 512, and each batch is answered before the next is built.
    if (setup.size() >= 400) {
      for (const SequencerReply& r : submit_batch_to_sequencer(*rig.platform->handle, std::move(setup))) {
        ASSERT_TRUE(r.as_accepted()) << r.as_refused()->text;
      }
      // A moved-from vector has an unspecified state; clearing it makes it empty again for the
      // next batch.
      setup.clear();
    }
  }
  // Takes whatever the loop left over. With 600 reviews, 1,200 ops fill three batches of 400
  // exactly, so this one is empty; it carries ops when kReviews is not a multiple of 200.
  for (const SequencerReply& r : submit_batch_to_sequencer(*rig.platform->handle, std::move(setup))) {
    ASSERT_TRUE(r.as_accepted()) << r.as_refused()->text;
  }
  RetentionOutcome outcome = archive_lapsed_reviews(*rig.platform);
  EXPECT_EQ(outcome.archived.size(), static_cast<size_t>(kReviews));
  EXPECT_TRUE(outcome.errors.empty()) << nlohmann::json(outcome.errors).dump().substr(0, 300);
}

TEST(ReviewRetention, RestartRunsAPassAndLapseCountsFromTheRestart) {
  GovernanceRig rig;  // no retention on the first run
  rig.open_review("old");
  rig.open_review("done", {"ops2"});
  rig.verdict("done", "ops2");
  // Far more than the 60-second lapse used after the restart, so "old" would be archived at
  // start-up if time from the first run counted.
  rig.clock->advance(seconds(1000));
  rig.restart(retention(0, seconds(60)));
  // The start-up pass archived the complete one; the unfinished one lapses
  // only 60 seconds after the restart.
  EXPECT_EQ(archivings(rig), (Archived{{"done", false}}));
  rig.clock->advance(seconds(59));
  EXPECT_TRUE(archive_lapsed_reviews(*rig.platform).archived.empty());
  rig.clock->advance(seconds(1));
  EXPECT_EQ(archive_lapsed_reviews(*rig.platform).archived, std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace orvel::testing
