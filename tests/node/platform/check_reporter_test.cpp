// A check counts for the channel that signed it: the admission check takes a
// RecordCheck only when its reporter is its signing channel, the merge
// queue's own verdicts (signed on node/queue) included.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decider_fixture.h"

namespace orvel::testing {
namespace {

// Runs a table of signed check records through one DeciderRig and compares the admission answer
// with either "ok" or the complete refusal text. Admitted requests are then applied and looked up
// in the view by commit, check name and ref. The rig is shared by the cases, so records landed by
// earlier ones stay in the view.
constexpr const char* kPub = "o/pub.git:refs/heads/master";

// Both arguments are pasted in unescaped, so they must hold no character that JSON would escape.
std::string names_another_reporter(const std::string& reporter, const std::string& channel) {
  return R"({"code":"channel_not_owned","error":"check ci/build names reporter )" + reporter +
         " but is signed on channel " + channel +
         R"(; a check counts for the channel that signs it","next":"send the check with reporter )" + channel +
         ", or sign it on channel " + reporter + R"( with a key bound to that channel"})";
}

TEST(CheckReporter, ACheckIsTakenOnlyWhenItsReporterIsTheChannelThatSignsIt) {
  DeciderRig rig;
  struct Case {
    std::string name;
    std::string channel;
    // Points into the rig, which therefore has to outlive the table.
    const Signer* signer;
    std::string reporter;
    std::string expected;
  };
  // Bob's key is listed without a channel and alice's with one; the '/' and capitals rows pin an
  // exact, unnormalised comparison.
  const std::vector<Case> cases = {
      {"its own channel", "ops/bob", &rig.bob, "ops/bob", "ok"},
      {"a key bound to its channel", "ops/alice", &rig.alice, "ops/alice", "ok"},
      {"the queue's own verdict", "node/queue", &rig.node, "node/queue", "ok"},
      {"another account", "ops/bob", &rig.bob, "ci", names_another_reporter("ci", "ops/bob")},
      {"the merge queue", "ops/bob", &rig.bob, "node/queue", names_another_reporter("node/queue", "ops/bob")},
      {"its channel with a trailing '/'", "ops/bob", &rig.bob, "ops/bob/",
       names_another_reporter("ops/bob/", "ops/bob")},
      {"its channel in capitals", "ops/bob", &rig.bob, "OPS/BOB", names_another_reporter("OPS/BOB", "ops/bob")},
      {"the node signing for another", "node/queue", &rig.node, "ops/carol",
       names_another_reporter("ops/carol", "node/queue")},
  };
  unsigned commit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh commit per case gives each record its own key, so an admitted one adds to the map
    // instead of replacing an entry.
    ++commit;
    const op::RecordCheck check{commit_id(commit), "ci/build", CheckStatus::Failed, "it broke", c.reporter, kPub};
    SequencerRequest request = signed_request(c.channel, view_op(check), *c.signer);
    const std::map<std::string, CheckRecord> before = rig.cells.view->lock().view().checks;
    EXPECT_EQ(rig.check(request), c.expected);
    // append_and_apply makes no check of its own, so a refused request must stop here.
    if (c.expected != "ok") continue;
    rig.append_and_apply(std::move(request));
    const std::map<std::string, CheckRecord> after = rig.cells.view->lock().view().checks;
    EXPECT_EQ(after.size(), before.size() + 1);
    auto it = after.find(check_key(commit_id(commit), "ci/build", std::string(kPub)));
    ASSERT_NE(it, after.end());
    EXPECT_EQ(it->second.reporter, c.channel);
  }
}

}  // namespace
}  // namespace orvel::testing
