#include "sequencer/sequencer.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "oplog/content_hash.h"
#include "sequencer_rig.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::get_within;
using testing::RigOptions;
using testing::SequencerRig;
using testing::signed_request;
using testing::unsigned_request;

std::string io_debug(int code) { return OpLogError::from_io(IoError::from_errno(code)).debug(); }

// The Decision events of requests other than the rig's "hold" request.
std::vector<LagEvent::Decision> decisions(const std::vector<LagEvent>& events) {
  std::vector<LagEvent::Decision> out;
  for (const auto& e : events) {
    if (auto* d = std::get_if<LagEvent::Decision>(&e.value); d && d->workspace != "hold/actor") out.push_back(*d);
  }
  return out;
}

std::vector<uint64_t> queue_depths(const std::vector<LagEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) {
    if (auto* q = std::get_if<LagEvent::QueueDepth>(&e.value)) out.push_back(q->depth);
  }
  return out;
}

TEST(Sequencer, FirstEntriesChainFromAnEmptyLog) {
  SequencerRig rig;
  Witness sig;
  sig.key_id = "1e-aa";
  sig.signature = "sig";
  auto first = rig.submit(SequencerRequest{"ops/agent", "op-1", sig});
  auto second = rig.submit(unsigned_request("ops/other", "op-2"));

  ASSERT_TRUE(first.as_accepted()) << testing::text_of(first);
  ASSERT_TRUE(second.as_accepted());
  auto entries = rig.log->all_entries();
  ASSERT_EQ(entries.size(), 2u);

  EXPECT_EQ(first.as_accepted()->seq, 0u);
  EXPECT_EQ(entries[0].format_version, 1);
  EXPECT_FALSE(entries[0].parent.has_value());
  EXPECT_EQ(entries[0].seq, 0u);
  EXPECT_EQ(entries[0].workspace, "ops/agent");
  EXPECT_EQ(entries[0].payload, "op-1");
  EXPECT_TRUE(entries[0].witnesses.empty());
  EXPECT_EQ(entries[0].author_sig, sig);
  EXPECT_EQ(first.as_accepted()->hash, entry_hash(entries[0]));

  EXPECT_EQ(second.as_accepted()->seq, 1u);
  EXPECT_EQ(entries[1].parent, entry_hash(entries[0]));
  EXPECT_EQ(second.as_accepted()->hash, entry_hash(entries[1]));

  // One sync per single-request batch; no queue depth for a batch of one.
  EXPECT_EQ(rig.log->syncs(), 2);
  auto events = rig.events->snapshot();
  EXPECT_TRUE(queue_depths(events).empty());
  auto ds = decisions(events);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].seq, 0u);
  EXPECT_TRUE(ds[0].accepted);
  EXPECT_EQ(ds[0].parent, std::nullopt);
  EXPECT_EQ(ds[0].workspace, "ops/agent");
  EXPECT_EQ(ds[0].actor_id, "actor:ops/agent");
  EXPECT_EQ(ds[0].op_type, "op:op-1");
  EXPECT_EQ(ds[0].reject_reason, std::nullopt);
  EXPECT_EQ(ds[1].parent, digest_text(entry_hash(entries[0])));
}

// Queues each request from a submitter of its own, one after the other, so
// the queue holds them in the order given.
std::vector<std::future<SequencerReply>> queue_separately(SequencerRig& rig, std::vector<SequencerRequest> requests) {
  std::vector<std::future<SequencerReply>> replies;
  const size_t before = rig.handle().requests.queued();
  for (auto& r : requests) {
    replies.push_back(rig.submit_async(std::move(r)));
    testing::wait_until([&] { return rig.handle().requests.queued() == before + replies.size(); });
  }
  return replies;
}

TEST(Sequencer, SeparateSubmittersAreDecidedFairlyByActor) {
  SequencerRig rig;
  rig.hold();
  // A's first two requests come on different channels under one key id: one actor.
  auto replies = queue_separately(rig, {
      signed_request("a/1", "A1", "key-a"), signed_request("a/2", "A2", "key-a"),
      unsigned_request("b", "B1"), signed_request("a/1", "A3", "key-a"),
      unsigned_request("c", "C1"), unsigned_request("b", "B2"),
  });
  rig.release_hold_when_queued(6);
  std::vector<SequencerReply> out;
  for (auto& reply : replies) out.push_back(get_within(reply));

  EXPECT_EQ(rig.decider->checked_payloads(),
            (std::vector<std::string>{"hold", "A1", "B1", "C1", "A2", "B2", "A3"}));
  std::map<std::string, uint64_t> seq_of;
  const char* names[] = {"A1", "A2", "B1", "A3", "C1", "B2"};
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].as_accepted());
    seq_of[names[i]] = out[i].as_accepted()->seq;
  }
  EXPECT_EQ(seq_of, (std::map<std::string, uint64_t>{{"A1", 0}, {"B1", 1}, {"C1", 2}, {"A2", 3}, {"B2", 4}, {"A3", 5}}));
  EXPECT_EQ(rig.log->syncs(), 1);
}

// One submitted batch is one group of the fair order, whoever signed its
// members: its requests are decided in its own order, and take their turns
// beside the separate submitters as its first actor's requests would.
TEST(Sequencer, ASubmittedBatchKeepsItsOrderAmongSeparateSubmitters) {
  SequencerRig rig;
  rig.hold();
  auto x1 = queue_separately(rig, {unsigned_request("x", "X1")});
  auto batch = rig.submit_batch_async({
      signed_request("a", "a1", "key-a"), signed_request("b", "b1", "key-b"),
      signed_request("a", "a2", "key-a"), unsigned_request("c", "c1"), signed_request("b", "b2", "key-b"),
  });
  testing::wait_until([&] { return rig.handle().requests.queued() == 6; });
  auto rest = queue_separately(rig, {signed_request("b", "B1", "key-b"), unsigned_request("x", "X2"),
                                     signed_request("a", "A1", "key-a")});
  rig.release_hold_when_queued(9);
  auto out = get_within(batch);
  for (auto* f : {&x1[0], &rest[0], &rest[1], &rest[2]}) EXPECT_TRUE(get_within(*f).as_accepted());

  // Groups in the order of their first request: x (X1 X2), the batch (under
  // key-a, with A1 queued after it), b (B1). One request of each per pass.
  EXPECT_EQ(rig.decider->checked_payloads(),
            (std::vector<std::string>{"hold", "X1", "a1", "B1", "X2", "b1", "a2", "c1", "b2", "A1"}));
  std::vector<uint64_t> seqs;
  for (const auto& r : out) {
    ASSERT_TRUE(r.as_accepted()) << testing::text_of(r);
    seqs.push_back(r.as_accepted()->seq);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 4, 5, 6, 7}));
}

// A batch that is split between two of the sequencer's batches keeps its
// order across the split, and its groups are its own in each of them.
TEST(Sequencer, ASubmittedBatchKeepsItsOrderAcrossTheSequencersBatches) {
  RigOptions options;
  SequencerRig rig(std::move(options));
  rig.hold();
  std::vector<SequencerRequest> requests;
  for (int i = 0; i < 300; ++i) {
    const std::string who = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "c";
    requests.push_back(signed_request(who, "op-" + std::to_string(i), "key-" + who));
  }
  auto batch = rig.submit_batch_async(std::move(requests));
  testing::wait_until([&] { return rig.handle().requests.queued() == 300; });
  auto other = queue_separately(rig, {signed_request("b", "single-b", "key-b")});
  rig.release_hold_when_queued(301);
  auto out = get_within(batch);
  ASSERT_EQ(out.size(), 300u);
  // The first 256 fill the first batch; the separate submitter's request
  // waits for the second and takes its turn there right after op-256.
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].as_accepted()) << testing::text_of(out[i]);
    EXPECT_EQ(out[i].as_accepted()->seq, i <= 256 ? i : i + 1);
  }
  auto single = get_within(other[0]);
  ASSERT_TRUE(single.as_accepted());
  EXPECT_EQ(single.as_accepted()->seq, 257u);
}

TEST(Sequencer, ThreeHundredQueuedRequestsTakeTwoBatches) {
  SequencerRig rig;
  rig.hold();
  std::vector<SequencerRequest> requests;
  for (int i = 0; i < 300; ++i) requests.push_back(unsigned_request("ops/bulk", "op-" + std::to_string(i)));
  auto replies = rig.submit_batch_async(std::move(requests));
  rig.release_hold_when_queued(300);
  auto out = get_within(replies);

  ASSERT_EQ(out.size(), 300u);
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_TRUE(out[i].as_accepted());
    EXPECT_EQ(out[i].as_accepted()->seq, i);  // one actor keeps queue order
  }
  // The held batch appended nothing and made no sync.
  EXPECT_EQ(rig.log->syncs(), 2);
  EXPECT_EQ(queue_depths(rig.events->snapshot()), (std::vector<uint64_t>{256, 44}));
  auto delivered = rig.decider->delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].size(), 256u);
  EXPECT_EQ(delivered[1].size(), 44u);
  EXPECT_EQ(delivered[1].back().seq, 299u);
  EXPECT_EQ(delivered[1].back().hash, out[299].as_accepted()->hash);
  EXPECT_EQ(snapshot_lag_stats(*rig.lag_state).observed_ops, 300u);
  // The decider heard of each batch once, before its first check.
  EXPECT_EQ(rig.decider->begun(), (std::vector<size_t>{0, 1, 257}));
}

// A decider with one ref: "move:<from>:<to>" lands only when the ref holds <from>.
testing::ScriptedDecider::Rule compare_and_swap_rule(std::shared_ptr<std::string> ref) {
  return [ref](const SequencerRequest& r) -> Status<std::string> {
    auto from = r.payload.substr(5, r.payload.find(':', 5) - 5);
    if (from != *ref) return Err("stale: ref is at " + *ref);
    return Ok{};
  };
}

TEST(Sequencer, LaterRequestsOfABatchSeeEarlierAppliesAndRefusalsAreAnsweredBeforeTheSync) {
  auto ref = std::make_shared<std::string>("0");
  testing::Gate sync_gate;
  RigOptions options;
  options.rule = compare_and_swap_rule(ref);
  options.on_apply = [ref](const OpEntry& e) { *ref = e.payload.substr(e.payload.rfind(':') + 1); };
  options.prepare_log = [&](testing::MemoryLogProbe& p) { p.on_sync = [&] { sync_gate.wait(); }; };
  SequencerRig rig(std::move(options));

  rig.hold();
  // Different actors, so each batch member has its own reply to watch.
  auto first = std::async(std::launch::async, [&] {
    return submit_to_sequencer(rig.handle(), "w/1", "move:0:1", std::nullopt);
  });
  testing::wait_until([&] { return rig.handle().requests.queued() == 1; });
  auto second = std::async(std::launch::async, [&] {
    return submit_to_sequencer(rig.handle(), "w/2", "move:0:2", std::nullopt);
  });
  rig.release_hold_when_queued(2);

  // The refusal arrives while the batch's sync is still held.
  auto refused = get_within(second);
  ASSERT_TRUE(refused.as_refused());
  EXPECT_EQ(testing::text_of(refused), "stale: ref is at 1");
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  sync_gate.open();
  auto landed = get_within(first);
  ASSERT_TRUE(landed.as_accepted());
  EXPECT_EQ(landed.as_accepted()->seq, 0u);
  EXPECT_EQ(*ref, "1");
}

// A refusal naming an earlier entry as the request's own place waits for that
// entry's sync; once it is durable, such a refusal is sent at once.
TEST(Sequencer, ARefusalNamingAnEntryNotYetDurableIsSentAfterItsSync) {
  testing::Gate sync_gate;
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "again") return Err(std::string("copy of 0"));
    return Ok{};
  };
  options.prepare_log = [&](testing::MemoryLogProbe& p) { p.on_sync = [&] { sync_gate.wait(); }; };
  SequencerRig rig(std::move(options));

  rig.hold();
  auto first = std::async(std::launch::async, [&] { return submit_to_sequencer(rig.handle(), "w/1", "op", std::nullopt); });
  testing::wait_until([&] { return rig.handle().requests.queued() == 1; });
  auto copy = std::async(std::launch::async, [&] { return submit_to_sequencer(rig.handle(), "w/2", "again", std::nullopt); });
  rig.release_hold_when_queued(2);
  EXPECT_EQ(copy.wait_for(100ms), std::future_status::timeout) << "answered before the entry it names is durable";

  sync_gate.open();
  auto landed = get_within(first);
  ASSERT_TRUE(landed.as_accepted());
  auto refused = get_within(copy);
  ASSERT_TRUE(refused.as_refused());
  EXPECT_EQ(testing::text_of(refused), "copy of 0");
  ASSERT_TRUE(refused.as_refused()->earlier.has_value());
  EXPECT_EQ(refused.as_refused()->earlier->seq, 0u);

  auto later = rig.submit(unsigned_request("w/3", "again"));
  ASSERT_TRUE(later.as_refused());
  ASSERT_TRUE(later.as_refused()->earlier.has_value());
  EXPECT_EQ(later.as_refused()->earlier->seq, 0u);
}

// Should the sync that was to make the entry durable fail, the refusal that
// names it is replaced by the sync's failure: nothing tells a submitter its
// op has a place the log lost.
TEST(Sequencer, ARefusalNamingAnEntryWhoseSyncFailsGetsTheFailure) {
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "again") return Err(std::string("copy of 0"));
    return Ok{};
  };
  options.prepare_log = [](testing::MemoryLogProbe& p) { p.fail_sync_at = 1; };
  SequencerRig rig(std::move(options));

  rig.hold();
  auto replies = rig.submit_batch_async({unsigned_request("w/1", "op"),
                                         unsigned_request("w/1", "again")});
  rig.release_hold_when_queued(2);
  for (const SequencerReply& r : get_within(replies)) {
    ASSERT_TRUE(r.as_refused());
    EXPECT_EQ(testing::text_of(r), "ordered but not durable: " + io_debug(5));
    EXPECT_FALSE(r.as_refused()->earlier.has_value());
  }
  EXPECT_TRUE(rig.stopped());
}

struct AppendFailureCase {
  const char* name;
  OpLogError error;
  std::string text;
};

TEST(Sequencer, FailedAppendStopsTheWriterWithTheStoreErrorText) {
  const AppendFailureCase cases[] = {
      {"io", OpLogError::from_io(IoError::from_errno(5)), "log append failed: " + io_debug(5)},
      {"head", OpLogError::head_mismatch(), "log append failed: HeadMismatch"},
      {"corrupt", OpLogError::corrupt("bad \"line\"\n"), "log append failed: Corrupt(\"bad \\\"line\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigOptions options;
    options.prepare_log = [&](testing::MemoryLogProbe& p) {
      p.fail_append_at = 3;
      p.append_error = c.error;
    };
    SequencerRig rig(std::move(options));
    rig.hold();
    std::vector<SequencerRequest> five;
    for (int i = 1; i <= 5; ++i) five.push_back(unsigned_request("ops/one", "op-" + std::to_string(i)));
    auto replies = rig.submit_batch_async(std::move(five));
    rig.release_hold_when_queued(5);
    auto out = get_within(replies);

    ASSERT_TRUE(out[0].as_accepted());
    ASSERT_TRUE(out[1].as_accepted());
    EXPECT_EQ(out[1].as_accepted()->seq, 1u);
    ASSERT_TRUE(out[2].as_refused());
    EXPECT_EQ(testing::text_of(out[2]), c.text);
    EXPECT_EQ(testing::text_of(out[3]), "log is not durable: writer stopped accepting");
    EXPECT_EQ(testing::text_of(out[4]), "log is not durable: writer stopped accepting");
    EXPECT_TRUE(rig.stopped());
    // Entries before the failure were still made durable by the batch's sync.
    EXPECT_EQ(rig.log->syncs(), 1);
    EXPECT_EQ(rig.log->durable_count(), 2u);
    EXPECT_EQ(rig.decider->delivered().size(), 1u);

    auto later = rig.submit(unsigned_request("ops/two", "op-6"));
    EXPECT_EQ(testing::text_of(later), "log is not durable: writer stopped accepting");
    EXPECT_EQ(rig.log->all_entries().size(), 2u);
    EXPECT_EQ(rig.decider->checked_payloads().size(), 4u);  // hold, op-1, op-2, op-3

    auto ds = decisions(rig.events->snapshot());
    ASSERT_EQ(ds.size(), 3u);  // the stopped refusals make no event
    EXPECT_FALSE(ds[2].accepted);
    EXPECT_EQ(ds[2].seq, std::nullopt);
    EXPECT_EQ(ds[2].reject_reason, c.text);
    EXPECT_EQ(ds[2].parent, digest_text(out[1].as_accepted()->hash));
    // Every request was released from the quota.
    EXPECT_EQ(rig.handle().quota.count_of("ops/one"), 0u);
  }
}

// An op whose entry the log cannot hold (longer than a line) is that op's
// fault, not the disk's: it alone is refused, with the store's sizes, and
// the writer takes the ops after it in the same batch and later ones.
TEST(Sequencer, AnOpTooLongForALogLineIsRefusedForItselfAndTheWriterGoesOn) {
  RigOptions options;
  options.prepare_log = [](testing::MemoryLogProbe& p) {
    p.fail_append_at = 3;
    p.append_error = OpLogError::too_long("an entry of 9000 bytes is longer than the 4096 bytes a log line may hold");
  };
  SequencerRig rig(std::move(options));
  rig.hold();
  std::vector<SequencerRequest> four;
  for (int i = 1; i <= 4; ++i) four.push_back(unsigned_request("ops/one", "op-" + std::to_string(i)));
  auto replies = rig.submit_batch_async(std::move(four));
  rig.release_hold_when_queued(4);
  auto out = get_within(replies);

  ASSERT_TRUE(out[0].as_accepted());
  ASSERT_TRUE(out[1].as_accepted());
  ASSERT_TRUE(out[2].as_refused());
  EXPECT_EQ(testing::text_of(out[2]),
            "op not recorded: an entry of 9000 bytes is longer than the 4096 bytes a log line may hold; nothing of "
            "it was written and the node goes on. Make the op smaller (a push: fewer or shorter refs)");
  EXPECT_EQ(writer_failure_of(testing::text_of(out[2])), WriterFailure::None);
  ASSERT_TRUE(out[3].as_accepted());
  EXPECT_EQ(out[3].as_accepted()->seq, 2u);  // the refused op took no place in the log
  EXPECT_FALSE(rig.stopped());

  auto later = rig.submit(unsigned_request("ops/two", "op-5"));
  ASSERT_TRUE(later.as_accepted()) << testing::text_of(later);
  EXPECT_EQ(later.as_accepted()->seq, 3u);
  EXPECT_EQ(rig.log->all_entries().size(), 4u);
  EXPECT_FALSE(rig.stopped());
  EXPECT_EQ(rig.handle().quota.count_of("ops/one"), 0u);
}

TEST(Sequencer, FailedSyncRefusesTheBatchAndHandsNothingOn) {
  RigOptions options;
  options.prepare_log = [](testing::MemoryLogProbe& p) { p.fail_sync_at = 2; };
  SequencerRig rig(std::move(options));

  auto durable = rig.submit(unsigned_request("ops/a", "op-0"));
  ASSERT_TRUE(durable.as_accepted());
  ASSERT_EQ(rig.decider->delivered().size(), 1u);

  rig.hold();
  auto replies = rig.submit_batch_async({unsigned_request("ops/a", "op-1"), unsigned_request("ops/b", "op-2"),
                                         unsigned_request("ops/c", "op-3")});
  rig.release_hold_when_queued(3);
  auto out = get_within(replies);
  for (const auto& r : out) {
    ASSERT_TRUE(r.as_refused());
    EXPECT_EQ(testing::text_of(r), "ordered but not durable: " + io_debug(5));
  }
  EXPECT_TRUE(rig.stopped());
  // Applied in memory, but never handed on: only the first batch reached after_durable.
  EXPECT_EQ(rig.decider->delivered().size(), 1u);
  EXPECT_EQ(snapshot_lag_stats(*rig.lag_state).observed_ops, 1u);

  const size_t begun = rig.decider->begun().size();
  auto later = rig.submit(unsigned_request("ops/d", "op-4"));
  EXPECT_EQ(testing::text_of(later), "log is not durable: writer stopped accepting");
  EXPECT_EQ(rig.log->all_entries().size(), 4u);
  EXPECT_EQ(rig.log->syncs(), 2);
  EXPECT_EQ(rig.decider->delivered().size(), 1u);
  EXPECT_EQ(rig.decider->begun().size(), begun);  // a stopped writer starts no batch with the decider
}

TEST(Sequencer, AfterDurableGetsEachBatchOnceItsSyncSucceeded) {
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "nope") return Err(std::string("refused"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  rig.hold();
  auto replies = rig.submit_batch_async({unsigned_request("x", "1"), unsigned_request("y", "2")});
  rig.release_hold_when_queued(2);
  auto out = get_within(replies);
  auto delivered = rig.decider->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(delivered[0].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(delivered[0][i].seq, out[i].as_accepted()->seq);
    EXPECT_EQ(delivered[0][i].hash, out[i].as_accepted()->hash);
  }
  // A batch that appended nothing delivered nothing (nor did the held one).
  EXPECT_EQ(testing::text_of(rig.submit(unsigned_request("z", "nope"))), "refused");
  EXPECT_EQ(rig.decider->delivered().size(), 1u);
  EXPECT_EQ(rig.log->syncs(), 1);
}

struct EscapeCase {
  const char* name;
  const char* throw_on;  // which decider step throws
};

// Whatever escapes the loop, no submitter waits for ever: what was taken up or
// queued is refused, the queue is closed, later submitters are refused at once.
TEST(Sequencer, AnExceptionFromTheDeciderStopsTheWriterWithRefusals) {
  const EscapeCase cases[] = {{"check", "check"}, {"apply", "apply"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigOptions options;
    std::string step = c.throw_on;
    options.rule = [step](const SequencerRequest& r) -> Status<std::string> {
      if (step == "check" && r.payload == "boom") throw std::runtime_error("decider bug");
      return Ok{};
    };
    options.on_apply = [step](const OpEntry& e) {
      if (step == "apply" && e.payload == "boom") throw std::runtime_error("decider bug");
    };
    SequencerRig rig(std::move(options));
    rig.hold();
    auto replies = rig.submit_batch_async({unsigned_request("w", "ok-1"), unsigned_request("w", "boom"),
                                           unsigned_request("w", "ok-2")});
    rig.release_hold_when_queued(3);
    auto out = get_within(replies);
    for (const auto& r : out) {
      ASSERT_TRUE(r.as_refused());
      EXPECT_EQ(testing::text_of(r), "log is not durable: writer stopped accepting");
    }
    EXPECT_TRUE(rig.stopped());
    EXPECT_EQ(rig.log->syncs(), 0);
    EXPECT_TRUE(rig.decider->delivered().empty());
    EXPECT_EQ(rig.handle().quota.count_of("w"), 0u);

    // The thread is gone (its decider released) and later submitters are
    // refused without waiting, one at a time and in batches.
    testing::wait_until([&] {
      std::lock_guard lock(rig.decider->mu);
      return rig.decider->released;
    });
    EXPECT_EQ(testing::text_of(rig.submit(unsigned_request("v", "later"))),
              "log is not durable: writer stopped accepting");
    auto batch = rig.submit_batch_async({unsigned_request("v", "a"), unsigned_request("u", "b")});
    for (const auto& r : get_within(batch)) {
      EXPECT_EQ(testing::text_of(r), "log is not durable: writer stopped accepting");
    }
    EXPECT_EQ(rig.handle().quota.count_of("v"), 0u);
  }
}

TEST(Sequencer, RequestsQueuedBehindAFailingBatchAreRefusedNotLost) {
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "boom") throw std::logic_error("decider bug");
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  rig.hold();
  // 300 requests: the first 256 form the failing batch, 44 stay queued.
  std::vector<SequencerRequest> requests;
  requests.push_back(unsigned_request("w", "boom"));
  for (int i = 0; i < 299; ++i) requests.push_back(unsigned_request("w", "op-" + std::to_string(i)));
  auto replies = rig.submit_batch_async(std::move(requests));
  rig.release_hold_when_queued(300);
  auto out = get_within(replies);
  for (const auto& r : out) EXPECT_EQ(testing::text_of(r), "log is not durable: writer stopped accepting");
  EXPECT_EQ(rig.handle().quota.count_of("w"), 0u);
}

TEST(Sequencer, AnExceptionAfterTheSyncLeavesTheAcknowledgementsStanding) {
  struct Throwing final : Decider {
    Status<std::string> check(const SequencerRequest&) override { return Ok{}; }
    void apply(const OpEntry&, const ContentHash&) override {}
    DecisionLagLabels decision_lag_labels() override { return {}; }
    void after_durable(const std::vector<LandedEntry>&) override { throw std::runtime_error("hook bug"); }
  };
  auto log = std::make_shared<testing::MemoryLogProbe>();
  SequencerSetup setup;
  setup.decider = std::make_unique<Throwing>();
  setup.store = std::make_unique<testing::MemoryOpLog>(log);
  auto started = spawn_sequencer_thread(std::move(setup));
  auto first = testing::within(testing::kDeadline, [&] {
    return submit_to_sequencer(*started.handle, "w", "op", std::nullopt);
  });
  ASSERT_TRUE(first.as_accepted());  // durable before the hook ran
  testing::wait_until([&] { return started.handle->stopped->load(); });
  auto second = testing::within(testing::kDeadline, [&] {
    return submit_to_sequencer(*started.handle, "w", "op", std::nullopt);
  });
  EXPECT_EQ(testing::text_of(second), "log is not durable: writer stopped accepting");
  started.running->stop();
}

TEST(SequencerDeathTest, AStoreThatHidesItsNewestEntryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RigOptions options;
        options.prepare_log = [](testing::MemoryLogProbe& p) { p.hide_pending = true; };
        SequencerRig rig(std::move(options));
        rig.submit(unsigned_request("w", "op"));
      },
      "a successful append exposes its newest entry");
}

TEST(Sequencer, LatenciesAreMeasuredOnTheSequencerClock) {
  auto clock = std::make_shared<testing::ManualClock>();
  clock->set_wall(std::chrono::milliseconds(1'700'000'000'123));
  RigOptions options;
  options.clock = clock;
  options.on_apply = [clock](const OpEntry& e) {
    if (e.payload == "slow") clock->advance(7ms);
    if (e.payload == "backwards") clock->advance(-1s);
  };
  options.prepare_log = [clock](testing::MemoryLogProbe& p) { p.on_sync = [clock] { clock->advance(150ms); }; };
  SequencerRig rig(std::move(options));

  auto slow = rig.submit(unsigned_request("w", "slow"));
  ASSERT_TRUE(slow.as_accepted());
  EXPECT_EQ(slow.as_accepted()->decision_latency, 7ms);
  auto ds = decisions(rig.events->snapshot());
  ASSERT_EQ(ds.size(), 1u);
  // The accepted event is made after the append, before apply.
  EXPECT_EQ(ds[0].decision_latency_us, 0u);

  auto taken = take_gate_breaches(*rig.lag_state);
  ASSERT_EQ(taken.breaches.size(), 1u);
  EXPECT_EQ(taken.breaches[0], (GateBreach{0, 7000, 157000, 1, 1'700'000'000'123 + 7 + 150}));

  // A clock reading earlier than the moment the request was taken up is zero.
  auto back = rig.submit(unsigned_request("w", "backwards"));
  EXPECT_EQ(back.as_accepted()->decision_latency, 0ns);
  auto stats = snapshot_lag_stats(*rig.lag_state);
  EXPECT_EQ(stats.observed_ops, 2u);
  EXPECT_EQ(stats.decision_max_us, 7000u);
  EXPECT_EQ(stats.decision_breaches, 0u);
  EXPECT_EQ(stats.durable_breaches, 1u);  // the second: 150 ms - 1 s reads as zero
}

TEST(Sequencer, EventsOfABatchAreRecordedBeforeItsSync) {
  SequencerRig rig;
  rig.hold();
  auto replies = rig.submit_batch_async({unsigned_request("x", "1"), unsigned_request("y", "2"),
                                         unsigned_request("z", "3")});
  rig.release_hold_when_queued(3);
  get_within(replies);
  auto steps = rig.timeline->snapshot();
  // hold's event, then three decisions and the queue depth, then the one sync.
  EXPECT_EQ(steps, (std::vector<std::string>{"event", "event", "event", "event", "event", "sync"}));
  EXPECT_EQ(queue_depths(rig.events->snapshot()), (std::vector<uint64_t>{3}));
}

TEST(Sequencer, OffSinkGetsNoEvents) {
  auto events = std::make_shared<testing::RecordedEvents>();
  RigOptions options;
  options.lag_sink = std::make_unique<testing::RecordingLagSink>(events, /*on=*/false);
  SequencerRig rig(std::move(options));
  rig.hold();
  auto replies = rig.submit_batch_async({unsigned_request("x", "1"), unsigned_request("y", "2")});
  rig.release_hold_when_queued(2);
  get_within(replies);
  EXPECT_TRUE(events->snapshot().empty());
  EXPECT_EQ(snapshot_lag_stats(*rig.lag_state).observed_ops, 2u);  // lag accounting does not depend on the sink
}

TEST(Sequencer, OrderlyStopSyncsOnceMoreAndRefusesLaterSubmitters) {
  SequencerRig rig;
  ASSERT_TRUE(rig.submit(unsigned_request("w", "op")).as_accepted());
  auto handle = rig.started.handle;
  testing::within(testing::kDeadline, [&] {
    rig.started.running->stop();
    return 0;
  });
  EXPECT_EQ(rig.log->syncs(), 2);
  EXPECT_FALSE(rig.stopped());  // an orderly stop is not a durability failure
  EXPECT_EQ(testing::text_of(rig.submit(unsigned_request("w", "late"))),
            "log is not durable: writer stopped accepting");
  EXPECT_EQ(handle->quota.count_of("w"), 0u);
}

TEST(Sequencer, ThreadEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_mpsc_queue<SequencerMessage>();
  auto log = std::make_shared<testing::MemoryLogProbe>();
  auto probe = std::make_shared<testing::DeciderProbe>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  Sequencer sequencer(std::move(rx), FairnessQuota(), nullptr,
                      std::make_unique<testing::ScriptedDecider>(probe, nullptr),
                      std::make_unique<testing::MemoryOpLog>(log), stopped, std::make_shared<LagState>());
  std::thread thread([&] { run_sequencer(sequencer); });
  SequencerHandle handle{tx, stopped, FairnessQuota()};
  tx.reset();
  auto reply = testing::within(testing::kDeadline, [&] {
    return submit_to_sequencer(handle, "w", "op", std::nullopt);
  });
  ASSERT_TRUE(reply.as_accepted());
  handle.requests.reset();  // the last sender
  testing::within(testing::kDeadline, [&] {
    thread.join();
    return 0;
  });
  EXPECT_EQ(log->syncs(), 2);  // the batch's, then the last one
}

TEST(SequencerSubmit, EmptyBatchQueuesNothing) {
  SequencerRig rig;
  auto out = testing::within(testing::kDeadline, [&] { return submit_batch_to_sequencer(rig.handle(), {}); });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rig.log->syncs(), 0);
  EXPECT_TRUE(rig.decider->checked_payloads().empty());
}

TEST(SequencerSubmit, QuotaRefusalAffectsOnlyThatMemberOfABatch) {
  RigOptions options;
  options.quota_limit = 1;
  SequencerRig rig(std::move(options));
  rig.hold();
  auto replies = rig.submit_batch_async(
      {unsigned_request("a", "a-1"), unsigned_request("a", "a-2"), unsigned_request("b", "b-1")});
  rig.release_hold_when_queued(2);
  auto out = get_within(replies);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].as_accepted());
  ASSERT_TRUE(out[1].as_refused());
  EXPECT_EQ(testing::text_of(out[1]),
            "quota exhausted: 1 ops from this actor are already awaiting a decision (limit 1); retry when one "
            "completes");
  EXPECT_TRUE(out[2].as_accepted());
  EXPECT_EQ(rig.decider->checked_payloads(), (std::vector<std::string>{"hold", "a-1", "b-1"}));
}

// "retry when one completes": once a submitter has its answer, its slot is free.
TEST(SequencerSubmit, RetryRightAfterAnAnswerIsAdmitted) {
  RigOptions options;
  options.quota_limit = 1;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "nope") return Err(std::string("refused"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  for (int i = 0; i < 500; ++i) {
    auto reply = submit_to_sequencer(rig.handle(), "a", i % 2 ? "nope" : "fine", std::nullopt);
    if (i % 2) {
      ASSERT_EQ(testing::text_of(reply), "refused") << i;
    } else {
      ASSERT_TRUE(reply.as_accepted()) << i;
    }
  }
}

TEST(SequencerSubmit, SixHundredFromOneActorAdmitFiveHundredTwelve) {
  SequencerRig rig;
  rig.hold();
  std::vector<SequencerRequest> requests;
  for (int i = 0; i < 600; ++i) requests.push_back(unsigned_request("ops/flood", std::to_string(i)));
  // Another actor's request last: once it is queued, the admission pass over
  // the flood is over.
  requests.push_back(unsigned_request("ops/sentinel", "last"));
  auto replies = rig.submit_batch_async(std::move(requests));
  rig.release_hold_when_queued(513);
  auto out = get_within(replies);
  ASSERT_EQ(out.size(), 601u);
  EXPECT_TRUE(out[600].as_accepted());
  for (size_t i = 0; i < 512; ++i) ASSERT_TRUE(out[i].as_accepted()) << i;
  for (size_t i = 512; i < 600; ++i) {
    ASSERT_TRUE(out[i].as_refused()) << i;
    EXPECT_EQ(testing::text_of(out[i]),
              "quota exhausted: 512 ops from this actor are already awaiting a decision (limit 512); retry when "
              "one completes");
  }
  EXPECT_EQ(rig.handle().quota.count_of("ops/flood"), 0u);
}

TEST(SequencerSubmit, ManyConcurrentSubmittersAllGetTheirOwnReplies) {
  SequencerRig rig;
  constexpr int kThreads = 16;
  constexpr int kEach = 200;
  std::vector<std::future<std::vector<std::pair<std::string, SequencerReply>>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::pair<std::string, SequencerReply>> got;
      for (int i = 0; i < kEach; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i);
        got.emplace_back(payload, submit_to_sequencer(rig.handle(), "t/" + std::to_string(t), payload, std::nullopt));
      }
      return got;
    }));
  }
  auto entries_after = [&] { return rig.log->all_entries(); };
  std::vector<std::pair<std::string, SequencerReply>> all;
  for (auto& w : workers) {
    auto got = get_within(w);
    all.insert(all.end(), got.begin(), got.end());
  }
  auto entries = entries_after();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [payload, reply] : all) {
    ASSERT_TRUE(reply.as_accepted());
    const auto& e = entries[reply.as_accepted()->seq];
    EXPECT_EQ(e.payload, payload);
    EXPECT_EQ(entry_hash(e), reply.as_accepted()->hash);
  }
}


// ---- Syncs taken in two halves --------------------------------------------------

std::vector<std::vector<uint64_t>> delivered_seqs(testing::DeciderProbe& probe) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& batch : probe.delivered()) {
    out.emplace_back();
    for (const auto& landed : batch) out.back().push_back(landed.seq);
  }
  return out;
}

size_t applied_count(testing::DeciderProbe& probe) {
  std::lock_guard lock(probe.mu);
  return probe.applied.size();
}

bool ready(std::future<SequencerReply>& f) { return f.wait_for(0ms) == std::future_status::ready; }

// A rig whose in-memory log hands each sync's wait to the test, which holds
// or fails it, and a "park" request that waits in its check until the test
// lets it go (and then lands), so the next batch can be queued behind a batch
// that is still being decided. Batch N below is a parked batch; N+1 is what
// was queued behind it.
class PipelinedSync : public ::testing::Test {
 protected:
  // A rig whose decider refuses the payload "nope" and accepts the rest.
  static RigOptions refusing_nope() {
    RigOptions options;
    options.rule = [](const SequencerRequest& r) -> Status<std::string> {
      if (r.payload == "nope") return Err(std::string("refused"));
      return Ok{};
    };
    return options;
  }

  void start(RigOptions options = {}) {
    options.detach_syncs = true;
    auto user_rule = std::move(options.rule);
    options.rule = [this, user_rule](const SequencerRequest& r) -> Status<std::string> {
      if (r.payload == "park") {
        park_.wait();
        return Ok{};
      }
      if (user_rule) return user_rule(r);
      return Ok{};
    };
    rig_ = std::make_unique<SequencerRig>(std::move(options));
  }
  void TearDown() override {
    park_.open();
    rig_.reset();
  }

  // Submits `members` and a last "park" as one batch; returns once the
  // sequencer waits in park's check. `heard` counts the batch's submitter
  // once it has every reply.
  std::future<std::vector<SequencerReply>> park_batch(std::vector<SequencerRequest> members,
                                                      std::atomic<int>* heard = nullptr) {
    members.push_back(unsigned_request("park/actor", "park"));
    auto f = std::async(std::launch::async, [this, heard, ms = std::move(members)]() mutable {
      auto out = submit_batch_to_sequencer(rig_->handle(), std::move(ms));
      if (heard) ++*heard;
      return out;
    });
    park_.wait_entered();
    return f;
  }
  // Queues one single submitter behind the parked batch.
  std::future<SequencerReply> queue_behind(SequencerRequest r, std::atomic<int>* heard = nullptr) {
    const size_t before = rig_->handle().requests.queued();
    auto f = rig_->submit_async(std::move(r), heard);
    testing::wait_until([&] { return rig_->handle().requests.queued() == before + 1; });
    return f;
  }
  // Lets the parked batch end: its sync starts and its wait (number 1) runs.
  void end_parked_batch() {
    park_.open();
    rig_->syncs->wait_entered(1);
  }

  testing::Gate park_;
  std::unique_ptr<SequencerRig> rig_;
};

TEST_F(PipelinedSync, NextBatchIsDecidedWhileTheSyncWaitsAndAcknowledgedAfterIt) {
  start(refusing_nope());
  std::atomic<int> n_heard{0};
  std::atomic<int> next_heard{0};
  // What each after_durable call found: how many submitters of N and of N+1
  // had heard back by then.
  std::vector<std::pair<int, int>> heard_at_durable;
  rig_->decider->on_durable = [&](const std::vector<LandedEntry>&) {
    heard_at_durable.emplace_back(n_heard.load(), next_heard.load());
  };

  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")}, &n_heard);
  auto refused = queue_behind(unsigned_request("b", "nope"), &next_heard);
  auto m1 = queue_behind(unsigned_request("c", "m-1"), &next_heard);
  auto m2 = queue_behind(unsigned_request("d", "m-2"), &next_heard);
  end_parked_batch();

  // N+1 is decided while N's wait is held: its refusal is answered, its
  // entries appended and applied; nobody of either batch hears an acceptance
  // and N+1's sync has not started.
  EXPECT_EQ(testing::text_of(get_within(refused)), "refused");
  testing::wait_until([&] { return applied_count(*rig_->decider) == 4; });
  EXPECT_EQ(n_heard.load(), 0);
  EXPECT_FALSE(ready(m1));
  EXPECT_FALSE(ready(m2));
  EXPECT_EQ(rig_->log->started(), 1);
  EXPECT_EQ(rig_->log->durable_count(), 0u);
  EXPECT_TRUE(rig_->decider->delivered().empty());

  rig_->syncs->release(1);
  auto n_out = get_within(n);
  EXPECT_EQ(testing::text_of(n_out[0]), "<accepted seq 0>");
  EXPECT_EQ(testing::text_of(n_out[1]), "<accepted seq 1>");  // park
  EXPECT_EQ(testing::text_of(get_within(m1)), "<accepted seq 2>");
  EXPECT_EQ(testing::text_of(get_within(m2)), "<accepted seq 3>");

  // Each batch handed on once, in append order, before its submitters heard.
  EXPECT_EQ(delivered_seqs(*rig_->decider), (std::vector<std::vector<uint64_t>>{{0, 1}, {2, 3}}));
  ASSERT_EQ(heard_at_durable.size(), 2u);
  EXPECT_EQ(heard_at_durable[0], std::make_pair(0, 1));  // only the refusal
  EXPECT_EQ(heard_at_durable[1].second, 1);
  EXPECT_EQ(rig_->log->started(), 2);
  EXPECT_EQ(rig_->log->durable_count(), 4u);
  EXPECT_EQ(rig_->log->syncs(), 0);  // no sync in place while running
  EXPECT_EQ(snapshot_lag_stats(*rig_->lag_state).observed_ops, 4u);
}

// Requests that arrive one at a time while a sync is in flight are each
// decided at once (none waits behind the sync in flight), and all of them
// share the one sync that starts the moment the disk is free, with no later
// request needed to start it; they are answered in append order.
TEST_F(PipelinedSync, EntriesDecidedWhileASyncRunsShareTheNextSync) {
  start();
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  end_parked_batch();
  std::vector<std::future<SequencerReply>> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(rig_->submit_async(unsigned_request("s" + std::to_string(i), "later-" + std::to_string(i))));
    testing::wait_until([&] { return applied_count(*rig_->decider) == static_cast<size_t>(3 + i); });
  }
  EXPECT_EQ(rig_->log->started(), 1);
  for (auto& f : later) EXPECT_FALSE(ready(f));

  rig_->syncs->release(1);
  EXPECT_EQ(testing::text_of(get_within(n)[0]), "<accepted seq 0>");
  for (size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(testing::text_of(get_within(later[i])), "<accepted seq " + std::to_string(2 + i) + ">");
  }
  EXPECT_EQ(delivered_seqs(*rig_->decider), (std::vector<std::vector<uint64_t>>{{0, 1}, {2, 3, 4}}));
  EXPECT_EQ(rig_->log->started(), 2);
}

TEST_F(PipelinedSync, ABatchHeldOnlyByItsWaitIsAnsweredOnceNothingElseIsQueued) {
  start(refusing_nope());
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  // N+1 appends nothing, so no later sync would ever take N's outcome back.
  auto refused = queue_behind(unsigned_request("b", "nope"));
  end_parked_batch();
  EXPECT_EQ(testing::text_of(get_within(refused)), "refused");
  rig_->syncs->release(1);
  auto out = get_within(n);
  EXPECT_EQ(testing::text_of(out[0]), "<accepted seq 0>");
  EXPECT_EQ(delivered_seqs(*rig_->decider), (std::vector<std::vector<uint64_t>>{{0, 1}}));
  EXPECT_EQ(rig_->log->started(), 1);
}

TEST_F(PipelinedSync, ASyncSeenDoneBetweenDecisionsIsAcknowledgedBeforeTheBatchEnds) {
  // x-1 lets N's wait finish; the later members of N+1 look whether N was
  // already handed on when they are checked.
  std::atomic<int> first_seen_at{-1};
  RigOptions options;
  options.rule = [this, &first_seen_at](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload.rfind("x-", 0) != 0) return Ok{};
    const int k = std::stoi(r.payload.substr(2));
    if (k == 1) {
      rig_->syncs->release(1);
      rig_->syncs->wait_returned(1);
      return Ok{};
    }
    if (first_seen_at.load() < 0 && !rig_->decider->delivered().empty()) first_seen_at = k;
    if (k == 2 && first_seen_at.load() < 0) {
      // The sync thread may still be recording the outcome it just got.
      testing::wait_until([&] { return rig_->log->durable_count() == 2; });
    }
    return Ok{};
  };
  start(std::move(options));
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  std::vector<SequencerRequest> next;
  for (int k = 1; k <= 16; ++k) next.push_back(unsigned_request("x", "x-" + std::to_string(k)));
  auto later = rig_->submit_batch_async(std::move(next));
  testing::wait_until([&] { return rig_->handle().requests.queued() == 16; });
  end_parked_batch();

  auto out = get_within(n);
  EXPECT_EQ(testing::text_of(out[0]), "<accepted seq 0>");
  for (const auto& r : get_within(later)) EXPECT_TRUE(r.as_accepted()) << testing::text_of(r);
  EXPECT_GE(first_seen_at.load(), 2);
  EXPECT_LE(first_seen_at.load(), 16);
  ASSERT_EQ(rig_->decider->delivered().size(), 2u);
  EXPECT_EQ(rig_->decider->delivered()[1].size(), 16u);
}

// Single submitters are groups of one, so once a sync is seen done in the
// middle of their batch the next sync starts at once with what is decided so
// far instead of leaving the disk idle until the batch ends; the rest of the
// batch shares the sync after it. (A submitted batch, one group, stays in one
// sync: see the test above.)
TEST_F(PipelinedSync, ASyncSeenDoneMidBatchIsFollowedAtOnceByTheNextForWhatIsDecidedSoFar) {
  std::atomic<int> started_at_last{-1};
  RigOptions options;
  options.rule = [this, &started_at_last](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "s-1") {
      rig_->syncs->release(1);
      rig_->syncs->wait_returned(1);
    } else if (r.payload == "s-8") {
      // Time for the sync thread to record the outcome it just got.
      std::this_thread::sleep_for(50ms);
    } else if (r.payload == "s-16") {
      started_at_last = rig_->log->started();
    }
    return Ok{};
  };
  start(std::move(options));
  rig_->syncs->hold(1);
  rig_->syncs->hold(2);
  auto n = park_batch({unsigned_request("a", "n-1")});
  std::vector<std::future<SequencerReply>> singles;
  for (int k = 1; k <= 16; ++k) {
    singles.push_back(queue_behind(unsigned_request("s" + std::to_string(k), "s-" + std::to_string(k))));
  }
  end_parked_batch();

  EXPECT_EQ(testing::text_of(get_within(n)[0]), "<accepted seq 0>");
  rig_->syncs->wait_entered(2);
  testing::wait_until([&] { return applied_count(*rig_->decider) == 18; });
  rig_->syncs->release(2);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(testing::text_of(get_within(singles[static_cast<size_t>(k)])), "<accepted seq " + std::to_string(2 + k) + ">");
  }
  EXPECT_EQ(started_at_last.load(), 2);  // sync 2 began before the batch's last decision
  const auto delivered = delivered_seqs(*rig_->decider);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], (std::vector<uint64_t>{0, 1}));
  // Sync 2 holds a first part of the batch, sync 3 the rest, in order.
  ASSERT_GE(delivered[1].size(), 1u);
  ASSERT_LT(delivered[1].size(), 16u);
  uint64_t next = 2;
  for (const auto& batch : {delivered[1], delivered[2]}) {
    for (uint64_t seq : batch) EXPECT_EQ(seq, next++);
  }
  EXPECT_EQ(next, 18u);
  EXPECT_EQ(rig_->log->started(), 3);
}

TEST_F(PipelinedSync, AWaitSeenFailedBetweenDecisionsStopsTheRestOfTheBatch) {
  RigOptions options;
  options.rule = [this](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "x-1") {
      rig_->syncs->release(1);
      rig_->syncs->wait_returned(1);
    }
    return Ok{};
  };
  start(std::move(options));
  rig_->syncs->hold(1, Err(OpLogError::from_io(IoError::from_errno(5))));
  auto n = park_batch({unsigned_request("a", "n-1")});
  std::vector<SequencerRequest> next;
  for (int k = 1; k <= 16; ++k) next.push_back(unsigned_request("x", "x-" + std::to_string(k)));
  auto later = rig_->submit_batch_async(std::move(next));
  testing::wait_until([&] { return rig_->handle().requests.queued() == 16; });
  end_parked_batch();

  const std::string lost = "ordered but not durable: " + io_debug(5);
  const std::string stopped = "log is not durable: writer stopped accepting";
  for (const auto& r : get_within(n)) EXPECT_EQ(testing::text_of(r), lost);
  // Members decided before the failure was seen were appended and are lost
  // with it; the rest were never appended.
  auto out = get_within(later);
  EXPECT_EQ(testing::text_of(out[0]), lost);
  size_t appended = 0;
  for (const auto& r : out) {
    if (testing::text_of(r) == lost) {
      ++appended;
    } else {
      EXPECT_EQ(testing::text_of(r), stopped);
    }
  }
  EXPECT_EQ(rig_->log->all_entries().size(), 2 + appended);
  EXPECT_TRUE(rig_->stopped());
  EXPECT_TRUE(rig_->decider->delivered().empty());
  EXPECT_EQ(rig_->handle().quota.count_of("x").value_or(0), 0u);
}

TEST_F(PipelinedSync, AFailedWaitRefusesItsBatchAndTheOneDecidedMeanwhile) {
  start();
  rig_->syncs->hold(1, Err(OpLogError::from_io(IoError::from_errno(5))));
  auto n = park_batch({unsigned_request("a", "n-1")});
  auto m1 = queue_behind(unsigned_request("b", "m-1"));
  auto m2 = queue_behind(unsigned_request("c", "m-2"));
  end_parked_batch();
  testing::wait_until([&] { return applied_count(*rig_->decider) == 4; });
  EXPECT_FALSE(rig_->stopped());  // nothing has failed yet

  rig_->syncs->release(1);
  const std::string lost = "ordered but not durable: " + io_debug(5);
  for (const auto& r : get_within(n)) EXPECT_EQ(testing::text_of(r), lost);
  EXPECT_EQ(testing::text_of(get_within(m1)), lost);
  EXPECT_EQ(testing::text_of(get_within(m2)), lost);
  EXPECT_TRUE(rig_->stopped());
  EXPECT_TRUE(rig_->decider->delivered().empty());
  EXPECT_EQ(snapshot_lag_stats(*rig_->lag_state).observed_ops, 0u);
  EXPECT_EQ(rig_->log->started(), 1);  // N+1's sync was never started
  EXPECT_EQ(rig_->log->durable_count(), 0u);

  EXPECT_EQ(testing::text_of(rig_->submit(unsigned_request("d", "later"))),
            "log is not durable: writer stopped accepting");
  EXPECT_EQ(rig_->log->all_entries().size(), 4u);
  for (const char* actor : {"a", "b", "c", "d"}) EXPECT_EQ(rig_->handle().quota.count_of(actor).value_or(0), 0u);
}

TEST_F(PipelinedSync, ABatchDecidedBehindAFailedWaitIsRefusedEvenByAStoreThatForgetsTheFailure) {
  start();
  {
    std::lock_guard lock(rig_->log->mu);
    rig_->log->remembers_failed_sync = false;
  }
  rig_->syncs->hold(1, Err(OpLogError::from_io(IoError::from_errno(5))));
  auto n = park_batch({unsigned_request("a", "n-1")});
  auto m = queue_behind(unsigned_request("b", "m-1"));
  end_parked_batch();
  testing::wait_until([&] { return applied_count(*rig_->decider) == 3; });

  rig_->syncs->release(1);
  for (const auto& r : get_within(n)) EXPECT_EQ(testing::text_of(r), "ordered but not durable: " + io_debug(5));
  EXPECT_EQ(testing::text_of(get_within(m)),
            "ordered but not durable: Io(Custom { kind: Other, error: \"an earlier sync failed; nothing after it "
            "is made durable\" })");
  EXPECT_TRUE(rig_->stopped());
  EXPECT_TRUE(rig_->decider->delivered().empty());
  EXPECT_EQ(rig_->log->durable_count(), 0u);
}

TEST_F(PipelinedSync, AnOrderlyStopWithAWaitInFlightAnswersEveryoneAndSyncsOnceMore) {
  start();
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  auto m = queue_behind(unsigned_request("b", "m-1"));
  auto handle = rig_->started.handle;
  auto stopping = std::async(std::launch::async, [this] { rig_->started.running->stop(); });
  testing::wait_until([&] { return handle->requests.is_closed(); });
  end_parked_batch();
  testing::wait_until([&] { return applied_count(*rig_->decider) == 3; });
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);

  rig_->syncs->release(1);
  if (stopping.wait_for(testing::kDeadline) != std::future_status::ready) std::abort();
  auto out = get_within(n);
  EXPECT_EQ(testing::text_of(out[0]), "<accepted seq 0>");
  EXPECT_EQ(testing::text_of(get_within(m)), "<accepted seq 2>");
  EXPECT_EQ(delivered_seqs(*rig_->decider), (std::vector<std::vector<uint64_t>>{{0, 1}, {2}}));
  EXPECT_EQ(rig_->log->started(), 2);
  EXPECT_EQ(rig_->log->syncs(), 1);  // the last one, in place
  EXPECT_EQ(rig_->log->durable_count(), 3u);
  EXPECT_FALSE(rig_->stopped());
  EXPECT_TRUE(rig_->decider->is_released());
}

TEST_F(PipelinedSync, AnExceptionWhileAWaitIsInFlightRefusesBothBatchesAndEndsTheThread) {
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "boom") throw std::runtime_error("decider bug");
    return Ok{};
  };
  start(std::move(options));
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  auto next = rig_->submit_batch_async({unsigned_request("b", "ok-1"), unsigned_request("c", "boom"),
                                        unsigned_request("d", "ok-2")});
  testing::wait_until([&] { return rig_->handle().requests.queued() == 3; });
  end_parked_batch();

  // Answered while N's wait is still held.
  for (const auto& r : get_within(n)) EXPECT_EQ(testing::text_of(r), "log is not durable: writer stopped accepting");
  for (const auto& r : get_within(next)) {
    EXPECT_EQ(testing::text_of(r), "log is not durable: writer stopped accepting");
  }
  EXPECT_TRUE(rig_->stopped());
  // The store outlives the wait that uses it.
  EXPECT_FALSE(rig_->decider->is_released());

  rig_->syncs->release(1);
  testing::wait_until([&] { return rig_->decider->is_released(); });
  EXPECT_TRUE(rig_->decider->delivered().empty());
  EXPECT_EQ(testing::text_of(rig_->submit(unsigned_request("e", "later"))),
            "log is not durable: writer stopped accepting");
  for (const char* actor : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(rig_->handle().quota.count_of(actor).value_or(0), 0u);
  }
}

TEST_F(PipelinedSync, AFailingHookAfterAHeldWaitKeepsThatBatchAcceptedAndRefusesTheNext) {
  start();
  rig_->decider->on_durable = [](const std::vector<LandedEntry>&) { throw std::runtime_error("hook bug"); };
  rig_->syncs->hold(1);
  auto n = park_batch({unsigned_request("a", "n-1")});
  auto m = queue_behind(unsigned_request("b", "m-1"));
  end_parked_batch();
  testing::wait_until([&] { return applied_count(*rig_->decider) == 3; });
  rig_->syncs->release(1);
  for (const auto& r : get_within(n)) EXPECT_TRUE(r.as_accepted()) << testing::text_of(r);
  EXPECT_EQ(testing::text_of(get_within(m)), "log is not durable: writer stopped accepting");
  EXPECT_TRUE(rig_->stopped());
  EXPECT_EQ(rig_->log->started(), 1);
  testing::wait_until([&] { return rig_->decider->is_released(); });
}

// Many submitters against a log whose waits run on the sync thread.
TEST(Sequencer, ConcurrentSubmittersOverDetachedSyncsHearOnlyDurableAcceptances) {
  RigOptions options;
  options.detach_syncs = true;
  SequencerRig rig(std::move(options));
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::atomic<int> not_durable{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = submit_to_sequencer(rig.handle(), "t/" + std::to_string(t), std::to_string(i), std::nullopt);
        ASSERT_TRUE(reply.as_accepted());
        if (rig.log->durable_count() <= reply.as_accepted()->seq) ++not_durable;
      }
    }));
  }
  for (auto& w : workers) get_within(w);
  EXPECT_EQ(not_durable.load(), 0);
  EXPECT_EQ(rig.log->all_entries().size(), static_cast<size_t>(kThreads * kEach));
  uint64_t next = 0;
  for (const auto& batch : delivered_seqs(*rig.decider)) {
    for (uint64_t seq : batch) EXPECT_EQ(seq, next++);
  }
  EXPECT_EQ(next, static_cast<uint64_t>(kThreads * kEach));
}

// ---- Submitting -----------------------------------------------------------------

TEST(SequencerSubmit, ABatchSubmittedToAnIdleWriterIsTakenUpAsOneBatch) {
  SequencerRig rig;
  std::vector<SequencerRequest> requests;
  for (int i = 0; i < 40; ++i) requests.push_back(unsigned_request("ops/" + std::to_string(i % 3), std::to_string(i)));
  auto replies = rig.submit_batch_async(std::move(requests));
  auto out = get_within(replies);
  ASSERT_EQ(out.size(), 40u);
  for (const auto& r : out) EXPECT_TRUE(r.as_accepted());
  EXPECT_EQ(queue_depths(rig.events->snapshot()), (std::vector<uint64_t>{40}));
  EXPECT_EQ(rig.decider->begun(), (std::vector<size_t>{0}));
  EXPECT_EQ(rig.log->syncs(), 1);
  EXPECT_EQ(rig.decider->delivered().size(), 1u);
}

TEST(SequencerSubmit, AClosedQueueRefusesEveryAdmittedMemberAndReleasesItsQuota) {
  auto [tx, rx] = make_mpsc_queue<SequencerMessage>();
  rx.close();
  SequencerHandle handle{tx, std::make_shared<std::atomic<bool>>(true), FairnessQuota(2)};
  const std::string stopped = "log is not durable: writer stopped accepting";
  const std::string quota =
      "quota exhausted: 2 ops from this actor are already awaiting a decision (limit 2); retry when one completes";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto out = testing::within(testing::kDeadline, [&] {
      return submit_batch_to_sequencer(handle, {unsigned_request("a", "1"), unsigned_request("a", "2"),
                                                unsigned_request("a", "3"), unsigned_request("b", "4")});
    });
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(testing::text_of(out[0]), stopped);
    EXPECT_EQ(testing::text_of(out[1]), stopped);
    EXPECT_EQ(testing::text_of(out[2]), quota);  // only while a-1 and a-2 were counted
    EXPECT_EQ(testing::text_of(out[3]), stopped);
    EXPECT_EQ(handle.quota.count_of("a").value_or(0), 0u);
    EXPECT_EQ(handle.quota.count_of("b").value_or(0), 0u);
  }
}

// Two ways of answering: one waiting thread for a whole batch is answered in
// a loop, many waiting threads by the fanout's helpers.
TEST(SequencerReplies, EveryReplyArrivesForOneWaiterAndForManyWaiters) {
  for (bool one_call : {true, false}) {
    {
      SCOPED_TRACE(one_call ? "one batch call" : "single submitters");
      RigOptions options;
      options.journal = false;
      SequencerRig rig(std::move(options));
      rig.hold();
      std::vector<std::pair<std::string, SequencerReply>> got;
      if (one_call) {
        std::vector<SequencerRequest> requests;
        for (int i = 0; i < 300; ++i) requests.push_back(unsigned_request("w/" + std::to_string(i), std::to_string(i)));
        auto f = rig.submit_batch_async(std::move(requests));
        rig.release_hold_when_queued(300);
        auto out = get_within(f);
        ASSERT_EQ(out.size(), 300u);
        for (int i = 0; i < 300; ++i) got.emplace_back(std::to_string(i), std::move(out[i]));
      } else {
        std::vector<std::future<SequencerReply>> fs;
        for (int i = 0; i < 300; ++i) fs.push_back(rig.submit_async(unsigned_request("w/" + std::to_string(i), std::to_string(i))));
        rig.release_hold_when_queued(300);
        for (int i = 0; i < 300; ++i) got.emplace_back(std::to_string(i), get_within(fs[i]));
      }
      auto entries = rig.log->all_entries();
      ASSERT_EQ(entries.size(), 300u);
      std::vector<bool> seen(300, false);
      for (const auto& [payload, reply] : got) {
        ASSERT_TRUE(reply.as_accepted()) << payload << ": " << testing::text_of(reply);
        const uint64_t seq = reply.as_accepted()->seq;
        ASSERT_LT(seq, 300u);
        EXPECT_FALSE(seen[seq]);
        seen[seq] = true;
        EXPECT_EQ(entries[seq].payload, payload);
      }
      EXPECT_EQ(rig.decider->delivered().size(), 2u);  // 256 and 44
    }
  }
}

}  // namespace
}  // namespace orvel
