// Pushes by a real git client through the gateway whose hook callbacks reach
// a running sequencer: every ref lands in the log before git moves it, a
// refused update leaves both unchanged, and a proposal opens its review.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  // The gateway notes an outcome once the answer is sent and the lingering
  // close has ended, which may come after git has exited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gateway.outcomes().back() != "413" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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

RefUpdate update_of(const std::string& ref, const std::string& old_oid, const std::string& new_oid) {
  RefUpdate u;
  u.repo = "team/site.git";
  u.refname = ref;
  u.old_oid = old_oid;
  u.new_oid = new_oid;
  u.origin.user = "alice";
  return u;
}

// At start-up, a push the journal holds as still being sequenced was cut off
// before git took it: what of it the log holds and git does not is moved
// back; an update git holds is left, and so is one the log no longer holds.
// A temporary a crash left while the journal was written goes. The files are
// gone after.
TEST_F(PushToLogTest, APushLeftInTheJournalIsMovedBackWhereGitDoesNotHoldIt) {
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main"}).status, 0);
  rig.platform->op_log_path = rig.log_path;
  const std::string journal_dir = *push_journal_dir(*rig.platform);
  const std::string zero(40, '0');
  // Three tags reached the log, the fourth never did; main is as git holds it.
  std::vector<RefUpdate> cut = {update_of("refs/tags/t1", zero, head), update_of("refs/tags/t2", zero, head),
                                update_of("refs/tags/t3", zero, head), update_of("refs/tags/t4", zero, head),
                                update_of("refs/heads/main", zero, head)};
  PushUpdates landed_part{"team/site.git", cut[0].origin, "", 3, {cut[0], cut[1], cut[2]}};
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services, landed_part));
  ASSERT_TRUE(write_push_journal(journal_dir, std::string(32, 'a'), cut));
  write_file(journal_dir + "/." + std::string(32, 'b') + ".push.tmp-1-2", "orvel push journal 2\n" + zero);

  Result<std::vector<LeftoverPush>, std::string> settled = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_EQ(settled->size(), 1u);
  std::vector<std::string> moved = (*settled)[0].moved;
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"team/site.git:refs/tags/t1", "team/site.git:refs/tags/t2",
                                             "team/site.git:refs/tags/t3"}));
  EXPECT_EQ(leftover_push_lines(*settled),
            "orvel: a push of 5 ref update(s) to team/site.git was cut off before git took it; 3 of its refs moved "
            "back in the log\n");
  for (const char* ref : {"refs/tags/t1", "refs/tags/t2", "refs/tags/t3", "refs/tags/t4"}) EXPECT_EQ(log_ref(ref), "");
  EXPECT_EQ(log_ref("refs/heads/main"), head);
  EXPECT_TRUE(fs::is_empty(journal_dir));
}

// A push marked accepted was cut off while git applied it: git is moved
// forward to the log for each of its refs (creations, deletions, a ref git
// had already taken), past the lock a killed git left on one of them.
// When the repository lacks a commit the push names (git was killed before
// it took the objects), the whole push is moved back in the log instead.
TEST_F(PushToLogTest, AnAcceptedPushLeftInTheJournalIsMovedForwardInGitOrWhollyBack) {
  git_ok(work, {"branch", "gone"});
  git_ok(work, {"tag", "old"});
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main", "gone", "old"}).status, 0);
  rig.platform->op_log_path = rig.log_path;
  const std::string journal_dir = *push_journal_dir(*rig.platform);
  const std::string zero(40, '0');
  const std::string next = add_commit(work, "next");
  ProgramResult spare = git_in(work, {"push", "-q", url(), next + ":refs/heads/spare"});  // git holds the object
  ASSERT_EQ(spare.status, 0) << spare.err;

  std::vector<RefUpdate> push = {update_of("refs/heads/main", head, next), update_of("refs/heads/gone", head, zero),
                                 update_of("refs/tags/t1", zero, next), update_of("refs/for/main/fix", zero, next),
                                 update_of("refs/tags/old", head, zero)};
  // The log took all of it (the ops land as the hook's would); git took only the last.
  PushUpdates in_log{"team/site.git", push[0].origin, "", push.size(), push};
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services, in_log));
  git_ok(repo, {"update-ref", "-d", "refs/tags/old"});
  const std::string id(32, 'c');
  ASSERT_TRUE(write_push_journal(journal_dir, id, push));
  ASSERT_TRUE(mark_push_accepted(journal_dir + "/" + id + ".push"));
  write_file(repo + "/refs/heads/main.lock", next + "\n");

  Result<std::vector<LeftoverPush>, std::string> settled = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(leftover_push_lines(*settled),
            "orvel: a push of 5 ref update(s) to team/site.git was cut off while git applied it; 4 of its refs moved "
            "forward in git\n");
  EXPECT_EQ(git_ref("refs/heads/main"), next);
  EXPECT_EQ(git_ref("refs/heads/gone"), "");
  EXPECT_EQ(git_ref("refs/tags/t1"), next);
  EXPECT_EQ(git_ref("refs/for/main/fix"), next);
  EXPECT_FALSE(fs::exists(repo + "/refs/heads/main.lock"));
  EXPECT_TRUE(check_ref_agreement(rig.platform->cells.view->lock().view().refs, gateway.root).empty());
  EXPECT_TRUE(fs::is_empty(journal_dir));

  // Objects git never took: the whole push goes back in the log.
  const std::string unseen = "1234567890123456789012345678901234567890";
  std::vector<RefUpdate> lost = {update_of("refs/heads/main", next, unseen), update_of("refs/tags/t1", next, zero),
                                 update_of("refs/tags/t2", zero, head)};
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services, PushUpdates{"team/site.git", lost[0].origin, "", 3, lost}));
  ASSERT_TRUE(write_push_journal(journal_dir, id, lost));
  ASSERT_TRUE(mark_push_accepted(journal_dir + "/" + id + ".push"));
  settled = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(leftover_push_lines(*settled),
            "orvel: a push of 3 ref update(s) to team/site.git was cut off before git had its objects; 3 of its refs "
            "moved back in the log\n");
  EXPECT_EQ(log_ref("refs/heads/main"), next);
  EXPECT_EQ(log_ref("refs/tags/t1"), next);
  EXPECT_EQ(log_ref("refs/tags/t2"), "");
  EXPECT_TRUE(check_ref_agreement(rig.platform->cells.view->lock().view().refs, gateway.root).empty());
  EXPECT_TRUE(fs::is_empty(journal_dir));
}

// The journal is read as strictly as the op log: a file that is not whole
// stops the start naming it and what is wrong, and nothing is settled; the
// file stays for the operator.
TEST_F(PushToLogTest, ADamagedJournalStopsTheStartNamingTheFile) {
  rig.platform->op_log_path = rig.log_path;
  const std::string journal_dir = *push_journal_dir(*rig.platform);
  const std::string zero(40, '0');
  const std::string whole = encode_push_journal({update_of("refs/tags/a", zero, head), update_of("refs/tags/b", zero, head),
                                                 update_of("refs/heads/main", zero, head)});
  auto replaced = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string crlf;
  for (char c : whole) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string other_repo = zero + "\t" + head + "\tteam/other.git\trefs/tags/c\n";
  struct Case {
    const char* name;
    std::string text;
    const char* what;
  } cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2), "has no line feed: the file was cut short"},
      {"cut at a line's end", whole.substr(0, whole.find("refs/heads/main") + 16), "ends before its `end` line"},
      {"emptied", "", "it is empty"},
      {"another version", replaced(whole, "journal 2", "journal 3"), "its first line is not `orvel push journal 2`"},
      {"CRLF line ends", crlf, "its first line is not `orvel push journal 2`"},
      {"a line naming another repository", replaced(whole, "end 3", other_repo + "end 4"),
       "line 5 names team/other.git, not team/site.git"},
      {"a count that does not match", replaced(whole, "end 3", "end 2"), "line 5 says 2 update(s), but 3 come before it"},
      {"a line after the end", whole + "end 3\n", "line 6 comes after the `end` line"},
      {"a torn update", replaced(whole, "\trefs/tags/b", "refs/tags/b"), "line 3 is not"},
      {"a carriage return inside", replaced(whole, "refs/tags/b", "refs/tags/b\r"), "line 3 holds a carriage return"},
      {"no update", "orvel push journal 2\nend 0\n", "it names no ref update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(journal_dir);
    const std::string path = journal_dir + "/" + std::string(32, 'd') + ".accepted";
    write_file(path, c.text);
    Result<std::vector<LeftoverPush>, std::string> settled =
        settle_leftover_pushes(*rig.platform, services, gateway.root);
    ASSERT_FALSE(settled);
    EXPECT_NE(settled.error().find("the push journal " + path + " is damaged: "), std::string::npos) << settled.error();
    EXPECT_NE(settled.error().find(c.what), std::string::npos) << settled.error();
    EXPECT_NE(settled.error().find("move the file out of its directory and start again"), std::string::npos);
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
  }
  // The same push journalled under both names.
  write_file(journal_dir + "/" + std::string(32, 'e') + ".push", whole);
  write_file(journal_dir + "/" + std::string(32, 'e') + ".accepted", whole);
  Result<std::vector<LeftoverPush>, std::string> twice = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("the same push is journalled twice"), std::string::npos) << twice.error();
  EXPECT_TRUE(rig.landed().empty());
}

// A journal a build before this one wrote (version 1, no end line) was
// always removed before its hook was answered: it settles as a push cut off
// before git took it.
TEST_F(PushToLogTest, AVersionOneJournalSettlesAsCutOffBeforeGitTookIt) {
  ASSERT_EQ(git_in(work, {"push", "-q", url(), "main"}).status, 0);
  rig.platform->op_log_path = rig.log_path;
  const std::string journal_dir = *push_journal_dir(*rig.platform);
  const std::string zero(40, '0');
  ASSERT_TRUE(record_pushed_refs(*rig.platform, services,
                                 PushUpdates{"team/site.git", {}, "", 1, {update_of("refs/tags/v", zero, head)}}));
  write_file(journal_dir + "/old.push", "orvel push journal 1\n" + zero + "\t" + head + "\tteam/site.git\trefs/tags/v\n");
  Result<std::vector<LeftoverPush>, std::string> settled = settle_leftover_pushes(*rig.platform, services, gateway.root);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(leftover_push_lines(*settled),
            "orvel: a push of 1 ref update(s) to team/site.git was cut off before git took it; 1 of its refs moved "
            "back in the log\n");
  EXPECT_EQ(log_ref("refs/tags/v"), "");
  EXPECT_TRUE(fs::is_empty(journal_dir));
}

}  // namespace
}  // namespace orvel::testing
