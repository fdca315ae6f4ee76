// The handle's preparer: work done off the sequencer thread before a request
// is queued (on the prepare stage for a single submission, on the work pool
// for a batch), which the decider then finds on the request.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sequencer_rig.h"

namespace orvel::testing {
namespace {

struct Tag final : RequestPrecheck {
  std::string payload;
  std::thread::id thread;
};

class Tagger final : public RequestPreparer {
 public:
  std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const override {
    auto tag = std::make_shared<Tag>();
    tag->payload = request.payload;
    tag->thread = std::this_thread::get_id();
    return tag;
  }
};

TEST(RequestPreparer, RunsOnTheSubmittingThreadForEveryRequest) {
  RigOptions options;
  options.preparer = std::make_shared<Tagger>();
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    const auto* tag = dynamic_cast<const Tag*>(r.precheck.get());
    if (!tag) return Err(std::string("no precheck"));
    if (tag->payload != r.payload) return Err(std::string("precheck of other bytes"));
    if (tag->thread == std::this_thread::get_id()) return Err(std::string("prepared on the sequencer thread"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  EXPECT_EQ(text_of(rig.submit(unsigned_request("ops/a", "one"))), "<accepted seq 0>");

  // Whatever precheck a caller puts on a request is replaced.
  auto forged = std::make_shared<Tag>();
  forged->payload = "forged";
  SequencerRequest with_forged = unsigned_request("ops/a", "two");
  with_forged.precheck = forged;
  auto batch = rig.submit_batch_async({with_forged, unsigned_request("ops/b", "three")});
  auto replies = get_within(batch);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text_of(replies[0]), "<accepted seq 1>");
  EXPECT_EQ(text_of(replies[1]), "<accepted seq 2>");
}

// The decider may trust a precheck as work already done, so one that no
// preparer made never reaches it, by either way of submitting.
TEST(RequestPreparer, WithoutAPreparerACallersPrecheckIsDropped) {
  RigOptions options;
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.precheck) return Err(std::string("a precheck no preparer made"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  auto forged = std::make_shared<Tag>();
  forged->payload = "forged";
  SequencerRequest one = unsigned_request("ops/a", "one");
  one.precheck = forged;
  EXPECT_EQ(text_of(rig.submit(one)), "<accepted seq 0>");
  SequencerRequest two = unsigned_request("ops/a", "two");
  two.precheck = forged;
  auto batch = rig.submit_batch_async({two, unsigned_request("ops/b", "three")});
  auto replies = get_within(batch);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text_of(replies[0]), "<accepted seq 1>");
  EXPECT_EQ(text_of(replies[1]), "<accepted seq 2>");
}

// A batch is prepared on the shared work pool: every member gets the
// precheck of its own bytes, and a preparer that throws only leaves that
// member's precheck empty.
TEST(RequestPreparer, EveryMemberOfALargeBatchIsPreparedWithItsOwnBytes) {
  class Picky final : public RequestPreparer {
   public:
    std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const override {
      if (request.payload.ends_with("7")) throw std::runtime_error("cannot prepare");
      auto tag = std::make_shared<Tag>();
      tag->payload = request.payload;
      return tag;
    }
  };
  RigOptions options;
  options.preparer = std::make_shared<Picky>();
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    const auto* tag = dynamic_cast<const Tag*>(r.precheck.get());
    if (r.payload.ends_with("7")) {
      if (r.precheck) return Err(std::string("precheck of a failed preparation"));
      return Ok{};
    }
    if (!tag) return Err(std::string("no precheck"));
    if (tag->payload != r.payload) return Err(std::string("precheck of other bytes"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  std::vector<SequencerRequest> requests;
  for (int i = 0; i < 200; ++i) requests.push_back(unsigned_request("ops/" + std::to_string(i % 5), std::to_string(i)));
  auto batch = rig.submit_batch_async(std::move(requests));
  auto replies = get_within(batch);
  ASSERT_EQ(replies.size(), 200u);
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(replies[i].as_accepted()) << i << ": " << text_of(replies[i]);
}

// Wants the request's own tag, made off the sequencer thread.
Status<std::string> own_tag(const SequencerRequest& r) {
  const auto* tag = dynamic_cast<const Tag*>(r.precheck.get());
  if (!tag) return Err(std::string("no precheck"));
  if (tag->payload != r.payload) return Err(std::string("precheck of other bytes"));
  if (tag->thread == std::this_thread::get_id()) return Err(std::string("prepared on the sequencer thread"));
  return Ok{};
}

// Single submissions go through the stage: every submitter hears exactly its
// own answer (the entry at its seq holds its bytes, with the hash it was
// told), and one submitter's requests land in the order it made them.
TEST(RequestPreparer, ManySubmittersThroughTheStageEachHearTheirOwnAnswer) {
  RigOptions options;
  options.preparer = std::make_shared<Tagger>();
  options.prepare_threads = 3;
  options.rule = own_tag;
  SequencerRig rig(std::move(options));
  constexpr int kThreads = 48;
  constexpr int kEach = 40;
  std::vector<std::future<std::vector<std::pair<std::string, SequencerReply>>>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&rig, t] {
      std::vector<std::pair<std::string, SequencerReply>> got;
      for (int i = 0; i < kEach; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i);
        got.emplace_back(payload, submit_to_sequencer(rig.handle(), "t/" + std::to_string(t), payload, std::nullopt));
      }
      return got;
    }));
  }
  std::vector<std::vector<std::pair<std::string, SequencerReply>>> per_thread;
  for (auto& w : workers) per_thread.push_back(get_within(w));
  const std::vector<OpEntry> entries = rig.log->all_entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& got : per_thread) {
    uint64_t last_seq = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& [payload, reply] = got[i];
      const auto* accepted = reply.as_accepted();
      ASSERT_TRUE(accepted) << payload << ": " << text_of(reply);
      ASSERT_LT(accepted->seq, entries.size());
      EXPECT_EQ(entries[accepted->seq].payload, payload);
      EXPECT_EQ(entry_hash(entries[accepted->seq]), accepted->hash);
      if (i > 0) {
        EXPECT_GT(accepted->seq, last_seq) << payload;
      }
      last_seq = accepted->seq;
    }
  }
}

// The stage's threads take requests oldest first and queue each as soon as
// it is ready: a preparation that hangs holds up no other submitter, and once
// it ends its request is decided too.
TEST(RequestPreparer, ASlowPreparationHoldsUpNoOtherSubmitter) {
  class Slow final : public RequestPreparer {
   public:
    explicit Slow(Gate& gate) : gate_(gate) {}
    std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const override {
      if (request.payload == "slow") gate_.wait();
      auto tag = std::make_shared<Tag>();
      tag->payload = request.payload;
      return tag;
    }

   private:
    Gate& gate_;
  };
  Gate slow_gate;
  RigOptions options;
  options.preparer = std::make_shared<Slow>(slow_gate);
  options.prepare_threads = 2;
  SequencerRig rig(std::move(options));
  auto slow = rig.submit_async(unsigned_request("ops/slow", "slow"));
  slow_gate.wait_entered();
  EXPECT_EQ(text_of(rig.submit(unsigned_request("ops/a", "quick-1"))), "<accepted seq 0>");
  EXPECT_EQ(text_of(rig.submit(unsigned_request("ops/b", "quick-2"))), "<accepted seq 1>");
  slow_gate.open();
  EXPECT_EQ(text_of(get_within(slow)), "<accepted seq 2>");
}

// A preparation that throws leaves the single submission's precheck empty;
// the request is still decided, and the next one is prepared as usual.
TEST(RequestPreparer, ASingleSubmissionWhosePreparationThrowsIsStillDecided) {
  class ThrowsOnce final : public RequestPreparer {
   public:
    std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest& request) const override {
      if (request.payload == "throws") throw std::runtime_error("cannot prepare");
      auto tag = std::make_shared<Tag>();
      tag->payload = request.payload;
      return tag;
    }
  };
  RigOptions options;
  options.preparer = std::make_shared<ThrowsOnce>();
  options.rule = [](const SequencerRequest& r) -> Status<std::string> {
    if (r.payload == "throws") {
      if (r.precheck) return Err(std::string("precheck of a failed preparation"));
      return Ok{};
    }
    const auto* tag = dynamic_cast<const Tag*>(r.precheck.get());
    if (!tag || tag->payload != r.payload) return Err(std::string("no precheck of its own"));
    return Ok{};
  };
  SequencerRig rig(std::move(options));
  EXPECT_EQ(text_of(rig.submit(unsigned_request("ops/a", "throws"))), "<accepted seq 0>");
  EXPECT_EQ(text_of(rig.submit(unsigned_request("ops/a", "next"))), "<accepted seq 1>");
}

// Requests still waiting in the stage when the writer stops are refused with
// the writer's text and their quota given back; none is left unanswered.
TEST(RequestPreparer, RequestsHeldInTheStageWhenTheWriterStopsAreRefused) {
  class Held final : public RequestPreparer {
   public:
    explicit Held(Gate& gate) : gate_(gate) {}
    std::shared_ptr<const RequestPrecheck> prepare(const SequencerRequest&) const override {
      gate_.wait();
      return nullptr;
    }

   private:
    Gate& gate_;
  };
  Gate gate;
  RigOptions options;
  options.preparer = std::make_shared<Held>(gate);
  options.prepare_threads = 1;
  SequencerRig rig(std::move(options));
  auto first = rig.submit_async(unsigned_request("ops/a", "first"));
  gate.wait_entered();
  auto second = rig.submit_async(unsigned_request("ops/a", "second"));
  wait_until([&] { return rig.handle().quota.count_of("ops/a").value_or(0) == 2; });
  rig.started.running->stop();
  gate.open();
  EXPECT_EQ(text_of(get_within(first)), kWriterStoppedText);
  EXPECT_EQ(text_of(get_within(second)), kWriterStoppedText);
  EXPECT_EQ(rig.handle().quota.count_of("ops/a").value_or(0), 0u);
}

}  // namespace
}  // namespace orvel::testing
