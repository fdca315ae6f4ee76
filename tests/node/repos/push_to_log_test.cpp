// Pushes by a real git client through the gateway whose hook callbacks reach
// a running sequencer: every ref lands in the log before git moves it, a
// refused update leaves both unchanged, and a proposal opens its review.
#include <gtest/gtest.h>

#include "node/http/http_server.h"
#include "node/platform/hook_callbacks.h"
#include "node/platform/platform_rig.h"
#include "node/platform/push_journal.h"
#include "node/repos/push_settle.h"
#include "node/repos/ref_agreement.h"
#include "repos_fixture.h"

namespace orvel::testing {
namespace {

class PushToLogTest : public ::testing::Test {
 protected:
  PushToLogTest() {
    gateway.context.platform_on = true;
    gateway.context.user = "alice";
    gateway.set_answer([this](const Callback& cb) {
      if (cb.token != gateway.context.internal_token) {
        return ApiReply{403, R"({"error":"internal endpoint"})"};
      }
      return cb.path == "/api/git-update" ? handle_git_update(*rig.platform, services, cb.body)
                                          : handle_git_abort(*rig.platform, services, cb.body);
    });
    EXPECT_TRUE(create_bare_repo(gateway.root, "team/site.git"));
    repo = gateway.root + "/team/site.git";
    work = (gateway.tmp.path() / "work").string();
    head = make_work_tree(work, 2);
  }
  std::string url() const { return gateway.url("team/site.git"); }
  std::string git_ref(const std::string& ref) {
    ProgramResult r = git_in(repo, {"rev-parse", "--verify", "-q", ref});
    return r.status == 0 ? r.out.substr(0, 40) : "";
  }
  std::string log_ref(const std::string& ref) {
    std::map<std::string, ContentHash> refs = rig.refs();
    auto it = refs.find("team/site.git:" + ref);
    return it == refs.end() ? "" : *git_oid_hex(it->second);
  }

  PlatformRig rig;
  GovernanceServices services = default_governance_services();
  GatewayRig gateway;
  std::string repo, work, head;
};

TEST_F(PushToLogTest, EveryPushedRefLandsInTheLogAndInGitAlike) {
  git_ok(work, {"branch", "topic"});
  git_ok(work, {"tag", "v1"});
  ProgramResult pushed = git_in(work, {"push", url(), "main", "topic", "v1"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  for (const char* ref : {"refs/heads/main", "refs/heads/topic"}) {
    EXPECT_EQ(git_ref(ref), head);
    EXPECT_EQ(log_ref(ref), head);
  }
  EXPECT_EQ(log_ref("refs/tags/v1"), git_ref("refs/tags/v1"));
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, gateway.root).empty());

  const std::string next = add_commit(work, "next");
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main", ":topic"}).status, 0);
  EXPECT_EQ(log_ref("refs/heads/main"), next);
  EXPECT_EQ(log_ref("refs/heads/topic"), "");
  EXPECT_EQ(git_ref("refs/heads/topic"), "");
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, gateway.root).empty());
  for (const LandedRecord& r : rig.landed()) EXPECT_EQ(r.channel, "git/alice");
}

TEST_F(PushToLogTest, APushTheLandingGateRefusesChangesNeitherGitNorTheLog) {
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main"}).status, 0);
  write_file(rig.dir.file("protected"), "team/site.git:refs/heads/main\n");
  rig.platform->install_protected_refs(rig.dir.file("protected"));
  rig.platform->cells.require_review->store(true);
  const std::map<std::string, ContentHash> log_before = rig.refs();

  git_ok(work, {"branch", "aaa-first"});  // accepted when it comes first, then retracted
  add_commit(work, "unreviewed");
  ProgramResult refused = git_in(work, {"push", url(), "aaa-first", "main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("orvel: refs/heads/main rejected:"), std::string::npos) << refused.err;
  EXPECT_EQ(git_ref("refs/heads/main"), head);
  EXPECT_EQ(git_ref("refs/heads/aaa-first"), "");
  EXPECT_EQ(log_ref("refs/heads/main"), head);
  EXPECT_EQ(log_ref("refs/heads/aaa-first"), "");
  EXPECT_EQ(rig.refs(), log_before);
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, gateway.root).empty());
}

TEST_F(PushToLogTest, APushOverTheQuotaIsCutOffAndLandsNothing) {
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main"}).status, 0);
  const std::map<std::string, ContentHash> log_before = rig.refs();
  const size_t callbacks_before = gateway.callbacks().size();

  // A pack of 1 MiB goes chunked (above the post buffer) and passes the
  // 256 KiB limit long before its end. What git still sends after the 413
  // must fit in what the lingering close reads and drops: past that the
  // node closes on unread input, the kernel answers with a reset, and git
  // may see the reset before the answer.
  constexpr size_t kLimit = 256 * 1024, kPack = 1 << 20;
  static_assert(kPack - kLimit < http::kLingerBytes);
  gateway.context.push_limit = kLimit;
  add_incompressible_commit(work, kPack);
  ProgramResult refused = git_in(work, {"-c", "http.postBuffer=65536", "push", url(), "main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("413"), std::string::npos) << refused.err;
  EXPECT_EQ(gateway.outcomes().back(), "413");
  EXPECT_EQ(git_ref("refs/heads/main"), head);
  EXPECT_EQ(rig.refs(), log_before);
  EXPECT_EQ(gateway.callbacks().size(), callbacks_before);  // the hook never ran
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, gateway.root).empty());
}

TEST_F(PushToLogTest, AProposalPushOpensItsReview) {
  ::testing::internal::CaptureStderr();
  ProgramResult pushed = git_in(work, {"push", url(), "main:refs/for/main/fix-login"});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(rig.has_review("for-main-fix-login"));
  EXPECT_EQ(log_ref("refs/for/main/fix-login"), head);
  EXPECT_EQ(git_ref("refs/for/main/fix-login"), head);

  ProgramResult no_topic = git_in(work, {"push", url(), "main:refs/for/main"});
  EXPECT_NE(no_topic.status, 0);
  EXPECT_NE(no_topic.err.find("push to refs/for/<branch>/<topic>, not refs/for/main"), std::string::npos)
      << no_topic.err;
  EXPECT_EQ(git_ref("refs/for/main"), "");
}

TEST_F(PushToLogTest, AHookWithoutTheTokenIsRefused) {
  gateway.context.internal_token = "1e-another";  // the hook sends what the gateway gave it...
  gateway.set_answer([this](const Callback& cb) {
    if (cb.token != "1e-the-real-one") return ApiReply{403, R"({"error":"internal endpoint"})"};
    return handle_git_update(*rig.platform, services, cb.body);
  });
  ProgramResult r = git_in(work, {"push", url(), "main"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("orvel: refs/heads/main rejected: internal endpoint"), std::string::npos) << r.err;
  EXPECT_EQ(git_ref("refs/heads/main"), "");
  EXPECT_TRUE(rig.landed().empty());
}

// At start-up, a push the journal still holds was cut off before git took
// it: what of it the log holds and git does not is moved back; an update git
// holds is left, and so is one the log no longer holds. Lines a crash cut
// short are skipped. The files are gone after.
TEST_F(PushToLogTest, APushLeftInTheJournalIsMovedBackWhereGitDoesNotHoldIt) {
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main"}).status, 0);
  rig.platform->op_log_path = rig.log_path;
  const std::string journal_dir = *push_journal_dir(*rig.platform);
  auto update_of = [](const std::string& ref, const std::string& old_oid, const std::string& new_oid) {
    RefUpdate u;
    u.repo = "team/site.git";
    u.refname = ref;
    u.old_oid = old_oid;
    u.new_oid = new_oid;
    u.origin.user = "alice";
    return u;
  };
  const std::string zero(40, '0');
  // Three tags reached the log, the fourth never did; main is as git holds it.
  std::vector<RefUpdate> cut = {update_of("refs/tags/t1", zero, head), update_of("refs/tags/t2", zero, head),
                                update_of("refs/tags/t3", zero, head), update_of("refs/tags/t4", zero, head),
                                update_of("refs/heads/main", zero, head)};
  PushUpdates landed_part{"team/site.git", cut[0].origin, "", 3, {cut[0], cut[1], cut[2]}};
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services, landed_part));
  ASSERT_TRUE(write_push_journal(journal_dir, cut));
  // A file cut short while it was written: its torn line is no update.
  write_file(journal_dir + "/zz-torn.push", "orvel push journal 1\n" + zero + "\t" + head + "\tteam/site.git\trefs/tags/t5");
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services,
                                 PushUpdates{"team/site.git", cut[0].origin, "", 1, {update_of("refs/tags/t5", zero, head)}}));

  const std::vector<LeftoverPush> settled = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_EQ(settled.size(), 2u);
  std::vector<std::string> moved = settled[0].moved_back;
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"team/site.git:refs/tags/t1", "team/site.git:refs/tags/t2",
                                             "team/site.git:refs/tags/t3"}));
  EXPECT_TRUE(settled[1].moved_back.empty());
  EXPECT_EQ(leftover_push_lines(settled),
            "orvel: a push of 5 ref update(s) to team/site.git was cut off before git took it; 3 of its refs moved "
            "back in the log\n"
            "orvel: a push of 0 ref update(s) to an unknown repository was cut off before git took it; 0 of its refs "
            "moved back in the log\n");
  for (const char* ref : {"refs/tags/t1", "refs/tags/t2", "refs/tags/t3", "refs/tags/t4"}) EXPECT_EQ(log_ref(ref), "");
  EXPECT_EQ(log_ref("refs/tags/t5"), head);
  EXPECT_EQ(log_ref("refs/heads/main"), head);
  EXPECT_TRUE(fs::is_empty(journal_dir));
}

}  // namespace
}  // namespace orvel::testing
