// The shared ref agreement: it follows every change of the view and of git
// from one computation to the next, and a difference on a ref whose landing
// is in flight is the landing's, not a disagreement. (Which refs differ is
// asked here; how a difference is classified is ref_agreement_test's.)
#include <gtest/gtest.h>

#include "node/platform/hook_callbacks.h"
#include "node/platform/landings_in_flight.h"
#include "node/platform/platform_rig.h"
#include "node/repos/ref_agreement_monitor.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

TEST(LandingsInFlight, AKeyIsUnsettledWhileHeldAndWhenItMovedDuringAWatch) {
  LandingsInFlight landings;
  const std::string key = "r.git:refs/heads/a";
  {
    LandingsInFlight::Watch watch(landings);
    EXPECT_FALSE(landings.unsettled_since(key, watch.since()));
    {
      LandingsInFlight::Hold hold = landings.hold({key});
      EXPECT_TRUE(landings.unsettled_since(key, watch.since()));
    }
    // Settled, but during the watch: still unsettled for it.
    EXPECT_TRUE(landings.unsettled_since(key, watch.since()));
    EXPECT_FALSE(landings.unsettled_since("r.git:refs/heads/b", watch.since()));
  }
  // A watch that began after the landing ended finds it settled, and nothing
  // is kept for it.
  LandingsInFlight::Watch later(landings);
  EXPECT_FALSE(landings.unsettled_since(key, later.since()));
  EXPECT_EQ(landings.recorded(), 0u);
  // Two holds of one key: in flight until both end.
  LandingsInFlight::Hold one = landings.hold({key});
  LandingsInFlight::Hold two = landings.hold({key, ""});
  one.release();
  EXPECT_TRUE(landings.unsettled_since(key, UINT64_MAX));
  two.release();
  EXPECT_FALSE(landings.unsettled_since(key, UINT64_MAX));
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    root = (tmp.path() / "repos").string();
    EXPECT_TRUE(create_bare_repo(root, "team/site.git"));
    repo = root + "/team/site.git";
    work = (tmp.path() / "work").string();
    first = make_work_tree(work, 1);
    second = add_commit(work, "second");
    git_ok(work, {"push", "-q", repo, "main"});
    landings = std::make_shared<LandingsInFlight>();
    monitor = std::make_unique<RefAgreementMonitor>(rig.platform->cells.view, root, landings);
  }
  // Lands a ref move in the view as the hook does, git left alone.
  void land(const std::string& ref, const std::string& old_oid, const std::string& new_oid) {
    const std::string body = R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + old_oid +
                             R"(","new":")" + new_oid + R"(","user":"alice"})";
    ApiReply reply = handle_git_update(*rig.platform, services, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::vector<std::string> found() {
    std::vector<std::string> keys;
    for (const RefFinding& f : *monitor->findings()) keys.push_back(f.repo + ":" + f.ref);
    return keys;
  }

  TempDir tmp;
  PlatformRig rig;
  GovernanceServices services = default_governance_services();
  std::string root, repo, work, first, second;
  const std::string zero = std::string(40, '0');
  std::shared_ptr<LandingsInFlight> landings;
  std::unique_ptr<RefAgreementMonitor> monitor;
};

TEST_F(MonitorTest, FollowsEveryChangeOfTheViewAndOfGit) {
  const std::string main_only = "team/site.git:refs/heads/main";  // in git, not yet in the log
  EXPECT_EQ(found(), std::vector<std::string>{main_only});
  land("refs/heads/main", zero, second);
  EXPECT_EQ(found(), std::vector<std::string>{});
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> then;
  } steps[] = {
      {"git moved outside", [&] { git_ok(repo, {"update-ref", "refs/heads/main", first}); },
       {"team/site.git:refs/heads/main"}},
      {"git put back", [&] { git_ok(repo, {"update-ref", "refs/heads/main", second}); }, {}},
      {"the view moved, git not", [&] { land("refs/heads/main", second, first); },
       {"team/site.git:refs/heads/main"}},
      {"git followed", [&] { git_ok(repo, {"update-ref", "refs/heads/main", first}); }, {}},
      {"a ref made outside", [&] { git_ok(repo, {"update-ref", "refs/heads/extra", first}); },
       {"team/site.git:refs/heads/extra"}},
      {"and packed", [&] { git_ok(repo, {"pack-refs", "--all", "--prune"}); },
       {"team/site.git:refs/heads/extra"}},
      {"and recorded", [&] { land("refs/heads/extra", zero, first); }, {}},
      {"a repository added under the root",
       [&] {
         ASSERT_TRUE(create_bare_repo(root, "team/more.git"));
         git_ok(work, {"push", "-q", root + "/team/more.git", "main"});
       },
       {"team/more.git:refs/heads/main"}},
      {"and removed", [&] { std::filesystem::remove_all(root + "/team/more.git"); }, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(found(), step.then);
  }
}

TEST_F(MonitorTest, ADifferenceOnARefInFlightIsNotCounted) {
  land("refs/heads/main", zero, second);
  // The view has the landing; git has not followed yet.
  LandingsInFlight::Hold hold = landings->hold({"team/site.git:refs/heads/new"});
  land("refs/heads/new", zero, first);
  EXPECT_EQ(found(), std::vector<std::string>{});
  // Git refused to follow, and the landing is done: a disagreement.
  hold.release();
  EXPECT_EQ(found(), std::vector<std::string>{"team/site.git:refs/heads/new"});
  // Another ref's landing hides nothing else.
  LandingsInFlight::Hold other = landings->hold({"team/site.git:refs/heads/main"});
  EXPECT_EQ(found(), std::vector<std::string>{"team/site.git:refs/heads/new"});
}

}  // namespace
}  // namespace orvel::testing
