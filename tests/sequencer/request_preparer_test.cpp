// The handle's preparer: work done on each submitting thread before a
// request is queued, which the decider then finds on the request.
#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace orvel::testing
