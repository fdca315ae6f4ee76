/*
 * Runs whole merge queue rounds against in-memory fakes and compares what each round leaves
 * behind: landed and rejected ordinals, entries still pending, size changes, executor calls and
 * the final state. Table rows cover the train rules, and separate tests cover job contents, memo
 * use, check ops, signing and refusals. The speculator and the executor share one FakeWorld: the
 * speculator records the id of each state it makes, and the executor looks that id up to find the
 * subject whose outcome it returns. The world is therefore built before the queue that refers to
 * it, and filled in before the round runs.
 */
#include <gtest/gtest.h>

#include "queue/merge_queue.h"
#include "queue_fakes.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using testing::entry;
using testing::event_texts;
using testing::FakeExecutor;
using testing::FakeSpeculator;
using testing::FakeSubmitter;
using testing::FakeWorld;
using testing::RecordingHook;

// One row of the table: the queue to build and what must hold after a single run_queue_round. The
// defaults describe a queue at its maximum size where each job passes, so a row sets only what
// differs.
struct RoundCase {
  const char* name = "";
  // Set-up.
  uint32_t train_size = 20;
  // Equal to the default train_size, so a row that leaves both alone cannot grow and expects no
  // growth events.
  uint32_t max_train = 20;
  uint64_t entries = 0;  // ordinals 1..entries, subjects s1..
  // Maps an entry's ordinal to the ordinals it depends on; an entry not listed here depends on
  // nothing.
  std::map<uint64_t, std::vector<uint64_t>> depends;
  // Both sets hold subjects ("s2"), not entry ids ("p2").
  std::set<std::string> conflicts, backend_failures;
  // Keyed by subject; a subject not listed passes its job.
  std::map<std::string, JobOutcome> outcomes;
  // Subject to change fingerprint. Giving two subjects the same text makes them the same change to
  // the queue; unlisted subjects get distinct fingerprints.
  std::map<std::string, std::string> change_of;
  std::set<std::string> landing_refused;  // entry ids whose landing is refused
  std::string start = "T";
  // Expectations.
  std::vector<uint64_t> merged;
  std::vector<std::string> rejected;  // "{ordinal}:{why}"
  // Ordinals in queue order, so a requeue that puts entries back in the wrong order fails the row.
  std::vector<uint64_t> pending;
  uint32_t train_size_after = 20;
  // Each resize in the order recorded, as "from>to:cause".
  std::vector<std::string> events;
  // Empty when the round is expected to run the queue dry; otherwise the exact text of the stall.
  std::optional<std::string> stalled;
  // One element for each run_jobs call, holding its number of jobs. {0} means the executor was
  // called with no jobs, while an empty list means it was not called.
  std::vector<size_t> job_calls;
  std::string tip;
};

// Both ends are included: range(1, 3) gives 1, 2, 3. It is empty when from is above to.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Builds the state text the fake speculator gives for merging these subjects in order: chain("T",
// {1, 2}) is "T|s1|s2".
std::string chain(std::string start, const std::vector<uint64_t>& subjects) {
  for (uint64_t s : subjects) start += "|s" + std::to_string(s);
  return start;
}

// The events of growth by one per landed entry: steps(10, 12, c) gives "10>11:c" and "11>12:c".
// Reaching the same size in one jump would not match.
std::vector<std::string> steps(uint32_t from, uint32_t to, const std::string& cause) {
  std::vector<std::string> out;
  for (uint32_t s = from; s < to; ++s) out.push_back(std::to_string(s) + ">" + std::to_string(s + 1) + ":" + cause);
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The rows are independent, since each gets its own world and queue. Subjects follow ordinals, so
// entry 3 has id "p3" and subject "s3".
std::vector<RoundCase> round_cases() {
  // These must match the cause texts the queue puts in its resize events, because events are
  // compared as whole strings.
  const std::string clean = "train landed clean", green = "green prefix landed", halved = "combined build failed";
  std::vector<RoundCase> cases;
  {
    RoundCase c;
    c.name = "empty queue returns at once";
    c.tip = "T";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "25 clean entries take a train of 20, then 5";
    c.entries = 25;
    c.merged = range(1, 25);
    // The size is already at the maximum of 20, so the 25 landings add no events and the second
    // train takes the 5 entries left.
    c.job_calls = {20, 5};
    c.tip = chain("T", range(1, 25));
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a clean train grows the size by one per landed entry";
    c.train_size = 10;
    c.entries = 4;
    c.merged = range(1, 4);
    c.train_size_after = 14;
    c.events = steps(10, 14, clean);
    c.job_calls = {4};
    c.tip = chain("T", range(1, 4));
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a failure at index 0 halves the train and the rest is speculated again";
    c.entries = 20;
    c.outcomes = {{"s1", JobOutcome::failed(1)}};
    c.merged = range(2, 20);
    c.rejected = {"1:CiFailure"};
    c.events = concat({"20>10:" + halved}, steps(10, 20, clean));
    // The first train of 20 lands nothing because s1 leads it. After halving, entries 2 to 11 form
    // a train of 10 that grows the size back to 20, and entries 12 to 20 form the last train of 9.
    c.job_calls = {20, 10, 9};
    c.tip = chain("T", range(2, 20));
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "halving never goes below 1";
    c.train_size = 1;
    c.entries = 2;
    c.outcomes = {{"s1", JobOutcome::failed(2)}};
    c.merged = {2};
    c.rejected = {"1:CiFailure"};
    c.train_size_after = 2;
    // The failure of s1 leaves the size at 1 and records no event, so the only resize comes from
    // landing s2.
    c.events = {"1>2:" + clean};
    c.job_calls = {1, 1};
    c.tip = "T|s2";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a failure at index 2 lands the green prefix";
    c.train_size = 10;
    c.entries = 5;
    c.outcomes = {{"s3", JobOutcome::failed(1)}};
    c.merged = {1, 2, 4, 5};
    c.rejected = {"3:CiFailure"};
    c.train_size_after = 8;
    // Growth for the green prefix comes before halving: s1 and s2 take 10 to 12, the failure of s3
    // halves that to 6, and s4 and s5 take it to 8. Halving first would give 5, then 7, then 9.
    c.events = concat(concat(steps(10, 12, green), {"12>6:" + halved}), steps(6, 8, clean));
    c.job_calls = {5, 2};
    c.tip = "T|s1|s2|s4|s5";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "dependents of a failed entry are ejected from the train and from pending";
    c.train_size = 6;
    c.entries = 12;
    c.depends = {{6, {5}}, {9, {5}}, {12, {9}}};
    c.outcomes = {{"s5", JobOutcome::failed(1)}};
    c.merged = {1, 2, 3, 4, 7, 8, 10, 11};
    // Entry 12 depends on 9, not directly on 5, yet its reason names 5: ejection follows the chain
    // and reports the entry that failed. Entry 6 leaves the train first, then 9 and 12 leave
    // pending.
    c.rejected = {"5:CiFailure", "6:DependencyEjection { on: 5 }", "9:DependencyEjection { on: 5 }",
                  "12:DependencyEjection { on: 5 }"};
    c.train_size_after = 14;
    // Four prefix landings take 6 to 10 and the second train of 7, 8, 10 and 11 takes 10 to 14; no
    // halving event is expected in this row.
    c.events = concat(steps(6, 10, green), steps(10, 14, clean));
    c.job_calls = {6, 4};
    c.tip = "T|s1|s2|s3|s4|s7|s8|s10|s11";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "ejected train members are rejected from the last to the first, the others kept in order";
    c.train_size = 8;
    c.entries = 8;
    c.depends = {{5, {3}}, {7, {3}}};
    c.outcomes = {{"s3", JobOutcome::failed(1)}};
    c.merged = {1, 2, 4, 6, 8};
    // Within the train 7 comes before 5, the reverse of queue order, while the survivors 4, 6 and
    // 8 keep theirs and make up the second train.
    c.rejected = {"3:CiFailure", "7:DependencyEjection { on: 3 }", "5:DependencyEjection { on: 3 }"};
    c.train_size_after = 13;
    c.events = concat(steps(8, 10, green), steps(10, 13, clean));
    c.job_calls = {8, 3};
    c.tip = "T|s1|s2|s4|s6|s8";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a timed-out job stalls after the green prefix and rejects nothing";
    c.entries = 3;
    // The failure of s3 sits behind the timeout and must not be acted on: the first job that did
    // not pass decides, so entry 3 goes back to pending with entry 2.
    c.outcomes = {{"s2", JobOutcome::timed_out()}, {"s3", JobOutcome::failed(1)}};
    c.merged = {1};
    c.pending = {2, 3};
    c.stalled = "timed out";
    c.job_calls = {3};
    c.tip = "T|s1";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "an errored job stalls with its text";
    c.entries = 2;
    c.outcomes = {{"s1", JobOutcome::error("worktree", "no space")}};
    c.pending = {1, 2};
    c.stalled = "worktree: no space";
    c.job_calls = {2};
    c.tip = "T";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "two entries with one change in one train both land";
    c.entries = 2;
    // The landed check looks at changes that have already landed, not at those in the same train,
    // so the shared fingerprint rejects neither entry.
    c.change_of = {{"s1", "same"}, {"s2", "same"}};
    c.merged = {1, 2};
    c.job_calls = {2};
    c.tip = "T|s1|s2";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a change landed by an earlier train is AlreadyLanded before speculation";
    c.train_size = 2;
    c.max_train = 2;
    c.entries = 3;
    c.change_of = {{"s1", "same"}, {"s3", "same"}};
    c.merged = {1, 2};
    c.rejected = {"3:AlreadyLanded"};
    c.train_size_after = 2;
    // Entry 3 is taken into a second train and rejected there as the same change as entry 1, which
    // leaves that train with no jobs but still one executor call.
    c.job_calls = {2, 0};
    c.tip = "T|s1|s2";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a subject already in the tip is AlreadyLanded, with no job";
    c.start = "T|s1";
    c.entries = 2;
    c.merged = {2};
    c.rejected = {"1:AlreadyLanded"};
    c.job_calls = {1};
    c.tip = "T|s1|s2";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a conflicting entry is rejected and the next merges onto the same state";
    c.entries = 3;
    c.conflicts = {"s2"};
    c.merged = {1, 3};
    c.rejected = {"2:Conflict"};
    c.job_calls = {2};
    c.tip = "T|s1|s3";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a backend failure stalls and requeues the train ahead of the entry";
    c.entries = 4;
    c.conflicts = {"s2"};
    c.backend_failures = {"s3"};
    c.rejected = {"2:Conflict"};
    // Entry 1 had merged and entry 2 had been rejected before s3 stopped the round. Entry 1 goes
    // back ahead of 3 and 4, the rejection of 2 stands, and no jobs are run, so job_calls stays
    // empty.
    c.pending = {1, 3, 4};
    c.stalled = "speculator `fake`: boom on s3";
    c.tip = "T";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a train whose entries were all rejected still calls the executor";
    c.train_size = 5;
    c.entries = 2;
    c.conflicts = {"s1", "s2"};
    c.rejected = {"1:Conflict", "2:Conflict"};
    c.train_size_after = 5;
    c.job_calls = {0};
    c.tip = "T";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a refused landing stalls and requeues the unlanded members";
    c.train_size = 5;
    c.entries = 3;
    c.landing_refused = {"p2"};
    c.merged = {1};
    c.pending = {2, 3};
    c.stalled = "landing refused: no landing for p2";
    c.train_size_after = 6;
    // Only the one entry that did land counts towards growth, so the size goes from 5 to 6 and not
    // to 8.
    c.events = {"5>6:" + clean};
    c.job_calls = {3};
    c.tip = "T|s1";
    cases.push_back(c);
  }
  {
    RoundCase c;
    c.name = "a refused prefix landing keeps the failed member unrejected";
    c.entries = 4;
    c.outcomes = {{"s3", JobOutcome::failed(1)}};
    c.landing_refused = {"p2"};
    c.merged = {1};
    // The landing of p2 stalls the round before the failure of s3 is handled, so entry 3 is
    // neither rejected nor the cause of a halving, and a later round can test it again.
    c.pending = {2, 3, 4};
    c.stalled = "landing refused: no landing for p2";
    c.job_calls = {4};
    c.tip = "T|s1";
    cases.push_back(c);
  }
  return cases;
}

TEST(QueueRound, EdgeCases) {
  for (const RoundCase& c : round_cases()) {
    SCOPED_TRACE(c.name);
    // Declared before the queue because the fake speculator inside it keeps a reference to the
    // world.
    FakeWorld world;
    world.conflicts = c.conflicts;
    world.backend_failures = c.backend_failures;
    world.outcome_of = c.outcomes;
    world.change_of = c.change_of;
    MergeQueue q(c.start, std::make_unique<FakeSpeculator>(world));
    auto hook = std::make_shared<RecordingHook>();
    q.hook = hook;
    q.train_size = c.train_size;
    q.max_train = c.max_train;
    for (uint64_t i = 1; i <= c.entries; ++i) {
      auto it = c.depends.find(i);
      q.pending.push_back(entry(i, it == c.depends.end() ? std::vector<uint64_t>{} : it->second));
    }
    FakeExecutor executor(world);
    FakeSubmitter sequencer;
    // No recorder is set in this test, so the channels seen here are those of landings, which are
    // the entries' ids.
    sequencer.refuse = [&](const testing::Submission& s) -> std::optional<std::string> {
      if (c.landing_refused.count(s.channel)) return "no landing for " + s.channel;
      return std::nullopt;
    };

    QueueRoundResult r = run_queue_round(q, executor, sequencer);

    EXPECT_EQ(r.merged, c.merged);
    std::vector<std::string> rejected;
    for (const auto& [ordinal, why] : r.rejected) rejected.push_back(std::to_string(ordinal) + ":" + reject_reason_text(why));
    EXPECT_EQ(rejected, c.rejected);
    std::vector<uint64_t> pending;
    for (const QueueEntry& e : q.pending) pending.push_back(e.ordinal);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(q.train_size, c.train_size_after);
    EXPECT_EQ(event_texts(hook->events), c.events);
    EXPECT_EQ(r.stalled, c.stalled);
    EXPECT_EQ(world.job_calls, c.job_calls);
    EXPECT_EQ(r.tip, c.tip);
    // The tip reported and the state the queue keeps must agree, even after a stall, or the next
    // round would start from the wrong state.
    EXPECT_EQ(q.state, c.tip);
    EXPECT_TRUE(r.unreported_checks.empty());
    if (c.entries == 0) {
      EXPECT_EQ(world.speculations, 0);
    }
  }
}

TEST(QueueRound, JobsCarryTheStateIdAndTheQueueSettings) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1), entry(2)};
  q.job_settings.command = {"make", "check"};
  q.job_settings.env = {{"LANG", "C"}};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  (void)run_queue_round(q, executor, sequencer);
  ASSERT_EQ(world.jobs_seen.size(), 1u);
  const std::vector<DifferentialJob>& jobs = world.jobs_seen[0];
  ASSERT_EQ(jobs.size(), 2u);
  // The revision is the id of the state after merging s1 onto "T", not of the subject alone. The
  // 600 seconds are the default, as no timeout was set on the queue.
  EXPECT_EQ(jobs[0], (DifferentialJob{blake3_content_hash("T|s1"), {"make", "check"}, std::nullopt,
                                      std::chrono::seconds(600), {{"LANG", "C"}}}));
  EXPECT_EQ(jobs[1].revision, blake3_content_hash("T|s1|s2"));

  // This round appends to the same world.jobs_seen, which can move its elements, so `jobs` must
  // not be read after it and the new jobs are taken from back().
  MergeQueue q2("T", std::make_unique<FakeSpeculator>(world));
  q2.pending = {entry(1)};
  q2.job_settings.timeout = std::chrono::seconds(7);
  (void)run_queue_round(q2, executor, sequencer);
  EXPECT_EQ(world.jobs_seen.back()[0].timeout, std::chrono::seconds(7));
}

TEST(QueueRound, AStoredMemoStateIsUsedWithoutSpeculation) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1), entry(2)};
  // "M" differs from the "T|s1" the fake would make, so the tip "M|s2" shows that the stored state
  // was used and that s2 was merged on top of it.
  q.memo[queue_memo_key("b", "T", "s1")] = "M";
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  EXPECT_EQ(r.tip, "M|s2");
  ASSERT_EQ(world.speculated.size(), 1u);
  EXPECT_EQ(world.speculated[0], std::make_pair(std::string("M"), std::string("s2")));
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 2}));
}

TEST(QueueRound, MemoKeyDigestsTheConflictRecordOfTheThreeNames) {
  std::string key = queue_memo_key("b", "T", "s1");
  EXPECT_EQ(key.substr(0, 3), "1e-");
  // Three characters of prefix and 64 after it.
  EXPECT_EQ(key.size(), 67u);
  // Swapping the first two names must change the key, so the digest depends on which position a
  // name holds and not just on the set of names.
  EXPECT_NE(key, queue_memo_key("T", "b", "s1"));
  EXPECT_NE(key, queue_memo_key("b", "T", "s2"));
  EXPECT_EQ(key, queue_memo_key("b", "T", "s1"));
}

// Check ops: one per job, before any landing, with the status of the table.
TEST(QueueRound, RecordsOneCheckPerJobBeforeLanding) {
  struct Case {
    JobOutcome outcome;
    CheckStatus status;
    std::string evidence;
  };
  const Case cases[] = {
      {JobOutcome::passed(), CheckStatus::Passed, "passed"},
      {JobOutcome::failed(3), CheckStatus::Failed, "failed (exit 3)"},
      {JobOutcome::error("local", "x"), CheckStatus::Errored, "local: x"},
      {JobOutcome::timed_out(), CheckStatus::Errored, "timed out"},
  };
  for (const Case& k : cases) {
    FakeWorld world;
    world.outcome_of = {{"s2", k.outcome}};
    MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
    q.pending = {entry(1), entry(2)};
    // The null signer makes the queue submit the plain encoded op with no author, which the loop
    // below relies on.
    q.recorder = QueueRecorder{"node/queue", "ci/queue", std::string("o/r.git:refs/heads/main"), nullptr};
    FakeExecutor executor(world);
    FakeSubmitter sequencer;
    (void)run_queue_round(q, executor, sequencer);
    ASSERT_GE(sequencer.submitted.size(), 2u);
    // The entries' order gives the checks' order: s1 passes in each case, and only the second
    // check carries the outcome under test.
    for (int m = 0; m < 2; ++m) {
      ViewOp expected;
      expected.kind = op::RecordCheck{blake3_content_hash(m == 0 ? "T|s1" : "T|s1|s2"), "ci/queue",
                                      m == 0 ? CheckStatus::Passed : k.status, m == 0 ? "passed" : k.evidence,
                                      "node/queue", std::string("o/r.git:refs/heads/main")};
      EXPECT_EQ(sequencer.submitted[m].channel, "node/queue");
      EXPECT_EQ(sequencer.submitted[m].payload, encode_view_op(expected)) << k.evidence;
      EXPECT_FALSE(sequencer.submitted[m].author.has_value());
    }
    // Landings come after both checks, on the entries' channels.
    for (size_t s = 2; s < sequencer.submitted.size(); ++s) EXPECT_EQ(sequencer.submitted[s].channel.substr(0, 1), "p");
  }
}

// An entry the backend cannot merge is its own rejection, with a Failed check
// on its subject before the train's checks; the entries before and after it
// merge, pass and land, and the round does not stall.
TEST(QueueRound, AnUnmergeableEntryIsRejectedWithACheckAndTheTrainGoesOn) {
  FakeWorld world;
  // This text must come through unchanged in both the rejection reason and the check's evidence.
  world.unmergeable = {{"s2", "fatal: refusing to merge unrelated histories"}};
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1), entry(2), entry(3)};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::string("o/r.git:refs/heads/main"), nullptr};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  EXPECT_FALSE(r.stalled.has_value());
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(r.rejected[0].first, 2u);
  EXPECT_EQ(reject_reason_text(r.rejected[0].second),
            "Unmergeable { reason: \"fatal: refusing to merge unrelated histories\" }");
  // The third speculation, after (T, s1) and (T|s1, s2). The failed merge of s2 leaves no trace in
  // the state.
  EXPECT_EQ(world.speculated[2], (std::pair<std::string, std::string>{"T|s1", "s3"}))
      << "the entry after it merges on the state before it";
  ASSERT_GE(sequencer.submitted.size(), 3u);
  ViewOp expected;
  // There is no merged state to name, so the check is recorded on the subject's own id.
  expected.kind = op::RecordCheck{blake3_content_hash("subject:s2"), "ci/queue", CheckStatus::Failed,
                                  "cannot merge: fatal: refusing to merge unrelated histories", "node/queue",
                                  std::string("o/r.git:refs/heads/main")};
  EXPECT_EQ(sequencer.submitted[0].payload, encode_view_op(expected));
  EXPECT_EQ(world.job_calls, std::vector<size_t>{2});
}

TEST(QueueRound, TheSignerGivesPayloadAndAuthor) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1)};
  std::vector<std::string> channels;
  // The "signed:" prefix and the witness stand out from an unsigned op, so the checks below can
  // tell that both parts of the signer's result reach the submitter.
  auto signer = std::make_shared<const QueueSigner>([&channels](const std::string& channel, const ViewOp& op) {
    channels.push_back(channel);
    return SignedQueueOp{"signed:" + encode_view_op(op), Witness{"1e-key", "sig", {}, {}, {}, {}}};
  });
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::nullopt, signer};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  (void)run_queue_round(q, executor, sequencer);
  // Exactly one call, for the check of the only job: the landing does not go through this signer.
  EXPECT_EQ(channels, std::vector<std::string>{"node/queue"});
  ASSERT_FALSE(sequencer.submitted.empty());
  EXPECT_EQ(sequencer.submitted[0].payload.substr(0, 7), "signed:");
  ASSERT_TRUE(sequencer.submitted[0].author.has_value());
  EXPECT_EQ(sequencer.submitted[0].author->key_id, "1e-key");
}

TEST(QueueRound, ARefusedCheckIsReportedAndTheTrainStillLands) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1), entry(2)};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::nullopt, nullptr};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  int checks = 0;
  sequencer.refuse = [&checks](const testing::Submission& s) -> std::optional<std::string> {
    // The counter advances only for submissions on the recorder's channel, because the channel
    // test comes first. The first check is accepted, the second refused, and landings pass.
    if (s.channel == "node/queue" && ++checks == 2) return std::string("{\"code\":\"stale_head\"}");
    return std::nullopt;
  };
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  EXPECT_EQ(r.unreported_checks, std::vector<std::string>{"{\"code\":\"stale_head\"}"});
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 2}));
}

TEST(QueueRound, AnAlreadyLandedEntryCostsNoOp) {
  FakeWorld world;
  MergeQueue q("T|s1", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1)};
  q.recorder = QueueRecorder{"node/queue", "ci/queue", std::nullopt, nullptr};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  ASSERT_EQ(r.rejected.size(), 1u);
  EXPECT_EQ(reject_reason_text(r.rejected[0].second), "AlreadyLanded");
  // Neither a check nor a landing is submitted, although a recorder is set.
  EXPECT_TRUE(sequencer.submitted.empty());
  EXPECT_EQ(world.job_calls, std::vector<size_t>{0});
}

TEST(QueueRound, ASubjectHeldOnlyByTheTrainIsNoLandedEntry) {
  // Entry 2 carries the commit entry 1 brings: the merge changes nothing, but
  // the target does not hold it yet, so it stays in the train.
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  QueueEntry twin = entry(2);
  // Only the subject changes; the id "p2" and ordinal 2 stay, so the two entries remain distinct
  // in the results.
  twin.subject = "s1";
  q.pending = {entry(1), twin};
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(r.rejected.empty());
  // s1 appears once because the fake returns the state as it is when the subject is already in it.
  EXPECT_EQ(r.tip, "T|s1");
}

TEST(QueueRound, ASizeOutOfRangeIsBroughtBackSoTheRoundCannotHang) {
  FakeWorld world;
  MergeQueue q("T", std::make_unique<FakeSpeculator>(world));
  q.pending = {entry(1), entry(2)};
  q.train_size = 0;
  q.max_train = 0;
  FakeExecutor executor(world);
  FakeSubmitter sequencer;
  QueueRoundResult r = run_queue_round(q, executor, sequencer);
  EXPECT_EQ(r.merged, (std::vector<uint64_t>{1, 2}));
  // Zero is treated as 1 for both values, so each train takes one entry. A train of zero entries
  // would never shorten pending.
  EXPECT_EQ(world.job_calls, (std::vector<size_t>{1, 1}));
}

}  // namespace
}  // namespace orvel
