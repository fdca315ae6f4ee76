// The handle's preparer: work done on each submitting thread before a
// request is queued, which the decider then finds on the request.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvel::testing
