// Ref agreement between the view and git, and start-up reconciliation of
// what disagrees, with real repositories and a running sequencer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "node/platform/hook_callbacks.h"
#include "node/platform/platform_rig.h"
#include "node/repos/reconcile.h"
#include "node/repos/ref_agreement.h"
#include "repos_fixture.h"
#include "support/op_log_fixture.h"

namespace orvel::testing {
namespace {

const std::string kMissing = "0123456789abcdef0123456789abcdef01234567";  // in no repository

ContentHash oid(const std::string& hex) { return *parse_git_oid(hex); }

class AgreementTest : public ::testing::Test {
 protected:
  AgreementTest() {
    root = (tmp.path() / "repos").string();
    EXPECT_TRUE(create_bare_repo(root, "team/site.git"));
    repo = root + "/team/site.git";
    work = (tmp.path() / "work").string();
    first = make_work_tree(work, 1);
    second = add_commit(work, "second");
    git_ok(work, {"push", "-q", repo, "main"});  // local push: the hook accepts without the node
  }

  TempDir tmp;
  std::string root, repo, work, first, second;
};

TEST_F(AgreementTest, FindingsForEachKindOfDifference) {
  git_ok(repo, {"update-ref", "refs/heads/extra", first});
  git_ok(repo, {"update-ref", "refs/remotes/origin/main", first});
  git_ok(repo, {"update-ref", "refs/heads/behind", first});
  std::map<std::string, ContentHash> refs = {
      {"team/site.git:refs/heads/main", oid(second)},       // agrees
      {"team/site.git:refs/heads/behind", oid(second)},     // git at first, has second
      {"team/site.git:refs/heads/absent", oid(first)},      // git lacks the ref, has the commit
      {"team/site.git:refs/heads/lost", oid(kMissing)},     // the repository lacks the commit
      {"team/site.git:refs/heads/blake", blake3_content_hash("x")},
      {"team/gone.git:refs/heads/a", oid(first)},
      {"team/gone.git:refs/heads/b", oid(first)},
      {"team/gone.git:refs/heads/c", oid(first)},
      {"team/../x.git:refs/heads/main", oid(first)},
      {"no colon at all", oid(first)},
  };
  std::vector<RefFinding> found = check_ref_agreement(refs, root);
  // A key git cannot hold is no finding: nothing git could do settles it.
  const std::vector<RefFinding> expected = {
      {"team/gone.git", "", "the log holds 3 ref(s) for a repo that cannot be read here", std::nullopt, std::nullopt,
       RefAgreementState::Unreadable},
      {"team/site.git", "refs/heads/absent", "git is behind a commit it already has", first, std::nullopt,
       RefAgreementState::GitBehind},
      {"team/site.git", "refs/heads/behind", "git is behind a commit it already has", second, first,
       RefAgreementState::GitBehind},
      {"team/site.git", "refs/heads/blake", "log value is not a git oid", std::nullopt, std::nullopt,
       RefAgreementState::Unreadable},
      {"team/site.git", "refs/heads/lost", "the log names a commit this repo does not have", kMissing, std::nullopt,
       RefAgreementState::LogUnbackable},
      {"team/site.git", "refs/heads/extra", "in git, not in the log", std::nullopt, first, RefAgreementState::GitOnly},
  };
  EXPECT_EQ(found, expected);

  nlohmann::json reply = nlohmann::json::parse(ref_agreement_reply(found).body);
  EXPECT_EQ(reply["agree"], false);
  EXPECT_EQ(reply["format_version"], 1);
  const std::vector<UnstorableRef> unstorable = {
      {"team/../x.git:refs/heads/main", "a repository name piece does not begin with `.`"}};
  EXPECT_EQ(unstorable_log_refs(refs), unstorable);
  EXPECT_EQ(reply["findings"][0].dump(),
            R"({"git_oid":null,"log_oid":null,"reason":"the log holds 3 ref(s) for a repo that cannot be read here","ref":"team/gone.git","state":"unreadable"})");
  EXPECT_EQ(reply["findings"][2].dump(), R"({"git_oid":")" + first + R"(","log_oid":")" + second +
                                             R"(","reason":"git is behind a commit it already has","ref":"team/site.git:refs/heads/behind","state":"git_behind"})");
}

// Which way git differs is what git's history proves: behind (git's commit
// is an ancestor of the log's), ahead (the log's is an ancestor of git's),
// or diverged (neither, or two tags of one commit, which each reach the
// other).
TEST_F(AgreementTest, AFindingSaysWhichWayGitDiffers) {
  git_ok(repo, {"update-ref", "refs/heads/old", first});
  git_ok(work, {"checkout", "-q", "--orphan", "apart"});
  const std::string apart = add_commit(work, "another history");
  git_ok(work, {"push", "-q", repo, "apart:refs/heads/apart"});
  git_ok(work, {"tag", "-a", "-m", "one", "t1", second});
  git_ok(work, {"tag", "-a", "-m", "two", "t2", second});
  git_ok(work, {"push", "-q", repo, "refs/tags/t1", "refs/tags/t2:refs/tags/v"});
  const std::string t1 = git_ok(repo, {"rev-parse", "refs/tags/t1"}).substr(0, 40);
  const std::string t2 = git_ok(repo, {"rev-parse", "refs/tags/v"}).substr(0, 40);
  const std::map<std::string, ContentHash> refs = {
      {"team/site.git:refs/heads/apart", oid(second)},  // git on another history
      {"team/site.git:refs/heads/main", oid(first)},    // git at second: ahead
      {"team/site.git:refs/heads/old", oid(second)},    // git at first: behind
      {"team/site.git:refs/tags/t1", oid(t1)},          // agrees
      {"team/site.git:refs/tags/v", oid(t1)},           // git holds another tag of the same commit
  };
  const std::vector<RefFinding> expected = {
      {"team/site.git", "refs/heads/apart", "git and the log hold commits of which neither descends from the other",
       second, apart, RefAgreementState::Diverged},
      {"team/site.git", "refs/heads/main", "git is ahead of the log: its commit descends from the log's", first,
       second, RefAgreementState::GitAhead},
      {"team/site.git", "refs/heads/old", "git is behind a commit it already has", second, first,
       RefAgreementState::GitBehind},
      {"team/site.git", "refs/tags/v", "git and the log hold commits of which neither descends from the other", t1,
       t2, RefAgreementState::Diverged},
  };
  EXPECT_EQ(check_ref_agreement(refs, root), expected);
  nlohmann::json reply = nlohmann::json::parse(ref_agreement_reply(expected).body);
  EXPECT_EQ(reply["findings"][0]["state"], "diverged");
  EXPECT_EQ(reply["findings"][1]["state"], "git_ahead");
}

// A symbolic ref is no ref of its own: git's listing leaves it out (its
// target is compared under its own name), and a name the log records that
// git holds as a symbolic ref is a finding of its own, never one git is
// moved "forward" on.
TEST_F(AgreementTest, ASymbolicRefIsNoRefOfItsOwn) {
  git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  const std::optional<std::map<std::string, std::string>> listed = git_refs(repo);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"refs/heads/main", second}}));
  EXPECT_EQ(symbolic_ref_target(repo, "refs/heads/alias"), "refs/heads/main");
  EXPECT_EQ(symbolic_ref_target(repo, "refs/heads/main"), std::nullopt);

  const std::vector<std::string> served = {"team/site.git"};
  EXPECT_TRUE(check_ref_agreement({{"team/site.git:refs/heads/main", oid(second)}}, root, served).empty());
  const std::vector<RefFinding> expected = {
      {"team/site.git", "refs/heads/alias",
       "git holds this name as a symbolic ref to refs/heads/main, not as a ref of its own", first, std::nullopt,
       RefAgreementState::Symbolic},
  };
  EXPECT_EQ(check_ref_agreement(
                {{"team/site.git:refs/heads/alias", oid(first)}, {"team/site.git:refs/heads/main", oid(second)}}, root,
                served),
            expected);
}

// Git's ref names are its bytes: two names that differ only in bytes that
// are not UTF-8 are two findings, never one decoded name.
TEST_F(AgreementTest, NamesThatAreNotUtf8StayApart) {
  const std::string e8 = "refs/heads/caf\xe8", e9 = "refs/heads/caf\xe9";
  git_ok(repo, {"update-ref", e8, first});
  git_ok(repo, {"update-ref", e9, second});
  const std::string why = "in git, not in the log, and its name is not UTF-8, so the log cannot hold it";
  const std::vector<RefFinding> expected = {
      {"team/site.git", e8, why, std::nullopt, first, RefAgreementState::GitOnly},
      {"team/site.git", e9, why, std::nullopt, second, RefAgreementState::GitOnly},
  };
  EXPECT_EQ(check_ref_agreement({{"team/site.git:refs/heads/main", oid(second)}}, root), expected);
  EXPECT_EQ(nlohmann::json::parse(ref_agreement_reply(expected).body)["agree"], false);
}

TEST_F(AgreementTest, AnEmptyViewAgrees) {
  EXPECT_TRUE(check_ref_agreement(std::map<std::string, ContentHash>{}, root).empty());
  EXPECT_EQ(ref_agreement_reply({}).body, R"({"agree":true,"findings":[],"format_version":1})");
}

TEST_F(AgreementTest, ADirectoryThatIsNoRepositoryIsUnreadableEvenInsideAnother) {
  // The root lies inside a work tree: git must not answer for the work tree.
  fs::create_directories(work + "/inner/team/plain.git");
  std::map<std::string, ContentHash> refs = {{"team/plain.git:refs/heads/main", oid(first)}};
  std::vector<RefFinding> found = check_ref_agreement(refs, work + "/inner");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].state, RefAgreementState::Unreadable);
}

// The readiness check reuses a repository's listing while its ref files are
// unchanged; every way git moves a ref (loose or packed) is seen at the
// next check.
TEST_F(AgreementTest, AReusedListingFollowsEveryMoveOfGit) {
  const std::map<std::string, ContentHash> refs = {{"team/site.git:refs/heads/main", oid(second)}};
  const std::vector<std::string> served = {"team/site.git"};
  auto extra = [&]() -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const RefFinding& f : check_ref_agreement(refs, root, served, true)) {
      if (f.ref == "refs/heads/extra") found = f.git_oid;
    }
    return found;
  };
  EXPECT_EQ(extra(), std::nullopt);
  const struct {
    const char* what;
    std::vector<std::string> git_args;
    std::optional<std::string> then;
  } steps[] = {
      {"a loose ref made", {"update-ref", "refs/heads/extra", first}, first},
      {"the same asked again", {"rev-parse", "HEAD"}, first},
      {"moved", {"update-ref", "refs/heads/extra", second}, second},
      {"packed", {"pack-refs", "--all"}, second},
      {"moved while packed", {"update-ref", "refs/heads/extra", first}, first},
      {"packed again", {"pack-refs", "--all"}, first},
      {"deleted while packed", {"update-ref", "-d", "refs/heads/extra"}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    git_ok(repo, step.git_args);
    EXPECT_EQ(extra(), step.then);
  }
}

// git answers "missing" for an object it holds but cannot read: a pack cut
// short (a partial copy), or one whose index is left without it. Such an
// object is unreadable with why, never one git lacks, and a ref whose log
// value it is gets history_unreadable, never log_unbackable nor git_behind;
// an object git really lacks stays absent, and the restored pack is read.
TEST_F(AgreementTest, AnObjectGitCannotReadIsNotTakenForOneItLacks) {
  git_ok(repo, {"repack", "-q", "-a", "-d"});
  fs::path pack;
  for (const auto& entry : fs::directory_iterator(repo + "/objects/pack")) {
    if (entry.path().extension() == ".pack") pack = entry.path();
  }
  ASSERT_FALSE(pack.empty());
  const std::string whole = http::testing::read_file(pack);
  git_ok(repo, {"update-ref", "refs/heads/behind", first});
  const std::map<std::string, ContentHash> refs = {
      {"team/site.git:refs/heads/main", oid(second)},    // agrees
      {"team/site.git:refs/heads/behind", oid(second)},  // git set back to the parent
      {"team/site.git:refs/heads/gone", oid(second)},    // deleted in git
      {"team/site.git:refs/heads/lost", oid(kMissing)},  // a commit no store names
  };
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string why;  // in the reason; empty: the pack is read
  } cases[] = {
      {"the pack cut by 20 bytes",
       [&] {
         fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
         http::testing::write_file(pack, whole.substr(0, whole.size() - 20));
       },
       "does not match index"},
      {"the pack gone, its index left", [&] { fs::remove(pack); }, "names it"},
      {"the pack restored", [&] { http::testing::write_file(pack, whole); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    Result<ObjectHoldings, std::string> holdings = object_holdings(repo, {first, second, kMissing});
    ASSERT_TRUE(holdings) << holdings.error();
    EXPECT_EQ(holdings->unreadable.count(kMissing), 0u);
    EXPECT_EQ(holdings->held.count(kMissing), 0u);
    const std::vector<RefFinding> found = check_ref_agreement(refs, root);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].ref, "refs/heads/lost");
    EXPECT_EQ(found[2].state, RefAgreementState::LogUnbackable);
    if (c.why.empty()) {
      EXPECT_EQ(holdings->held, (std::set<std::string>{first, second}));
      EXPECT_TRUE(holdings->unreadable.empty());
      EXPECT_EQ(found[0].state, RefAgreementState::GitBehind);
      EXPECT_EQ(found[1].state, RefAgreementState::GitBehind);
      continue;
    }
    EXPECT_TRUE(holdings->held.empty());
    ASSERT_EQ(holdings->unreadable.count(second), 1u);
    EXPECT_NE(holdings->unreadable.at(second).find(c.why), std::string::npos) << holdings->unreadable.at(second);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(found[i].state, RefAgreementState::HistoryUnreadable) << found[i].ref;
      EXPECT_EQ(found[i].reason.find("git cannot read the history between the log's commit and git's: the log's "
                                     "commit " + second + " is damaged (git could not read it"),
                0u)
          << found[i].reason;
      EXPECT_NE(found[i].reason.find(c.why), std::string::npos) << found[i].reason;
    }
    EXPECT_EQ(found[0].git_oid, first);
    EXPECT_EQ(found[1].git_oid, std::nullopt);
  }
}

// Reconciliation moves git or the log, through a running sequencer.
class ReconcileTest : public AgreementTest {
 protected:
  void land(const std::string& ref, const std::string& old_oid, const std::string& new_oid) {
    const std::string body = R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + old_oid +
                             R"(","new":")" + new_oid + R"(","user":"alice"})";
    ApiReply reply = handle_git_update(*rig.platform, services, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  std::string git_ref(const std::string& ref) {
    ProgramResult r = git_in(repo, {"rev-parse", "--verify", "-q", ref});
    return r.status == 0 ? r.out.substr(0, 40) : "";
  }

  PlatformRig rig;
  GovernanceServices services = default_governance_services();
  const std::string zero = std::string(40, '0');
};

TEST_F(ReconcileTest, GitBehindIsMovedForwardAndTheLogIsRetractedWhereGitLacksTheCommit) {
  land("refs/heads/main", zero, second);
  git_ok(repo, {"update-ref", "refs/heads/main", first});  // reset outside the node
  land("refs/heads/lost", zero, kMissing);                 // a commit the repository never got
  git_ok(repo, {"update-ref", "refs/heads/other", first});
  land("refs/heads/other", zero, kMissing);                // git has another value
  git_ok(repo, {"update-ref", "refs/heads/extra", first});  // in git only

  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_EQ(out.reconciled, std::vector<std::string>{"team/site.git:refs/heads/main"});
  EXPECT_EQ(out.retracted, (std::vector<std::string>{"team/site.git:refs/heads/lost", "team/site.git:refs/heads/other"}));
  EXPECT_EQ(out.recorded, std::vector<std::string>{"team/site.git:refs/heads/extra"});
  EXPECT_TRUE(out.unreconciled.empty());
  EXPECT_EQ(git_ref("refs/heads/main"), second);
  std::map<std::string, ContentHash> refs = rig.refs();
  EXPECT_EQ(refs.count("team/site.git:refs/heads/lost"), 0u);
  EXPECT_EQ(refs.at("team/site.git:refs/heads/other"), oid(first));
  EXPECT_EQ(refs.at("team/site.git:refs/heads/extra"), oid(first));
  const LandedRecord last = rig.landed().back();
  EXPECT_EQ(last.channel, "git/node");
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, root).empty());

  EXPECT_EQ(reconciliation_lines(out),
            "orvel: reconciled team/site.git:refs/heads/main \u2014 git was behind the log and has been moved to it\n"
            "orvel: retracted team/site.git:refs/heads/lost \u2014 the log named a commit this repo does not have, so "
            "the log now agrees with git\n"
            "orvel: retracted team/site.git:refs/heads/other \u2014 the log named a commit this repo does not have, so "
            "the log now agrees with git\n"
            "orvel: recorded team/site.git:refs/heads/extra \u2014 git held this ref and the log did not, so the log "
            "now records git's value\n");
}

// Git ahead of the log (pushes made while the node served without keys) is
// recorded from the log's value, git untouched; a ref on another history is
// left as both hold it; a ref git was set back on is still moved forward.
TEST_F(ReconcileTest, GitAheadIsRecordedDivergedIsLeftAndBehindMovedForward) {
  land("refs/heads/main", zero, first);  // git holds second: ahead
  git_ok(repo, {"update-ref", "refs/heads/old", first});
  land("refs/heads/old", zero, second);  // git at first: behind
  git_ok(work, {"checkout", "-q", "--orphan", "apart"});
  const std::string apart = add_commit(work, "another history");
  git_ok(work, {"push", "-q", repo, "apart:refs/heads/apart"});
  land("refs/heads/apart", zero, second);  // git on another history
  const size_t before = rig.landed().size();

  int attested = 0;
  services.attest_ref_state = [&](const PlatformState&) { ++attested; };
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_EQ(out.advanced, std::vector<std::string>{"team/site.git:refs/heads/main"});
  EXPECT_EQ(out.reconciled, std::vector<std::string>{"team/site.git:refs/heads/old"});
  EXPECT_TRUE(out.recorded.empty());
  EXPECT_TRUE(out.retracted.empty());
  EXPECT_EQ(out.unreconciled, std::vector<std::string>{"team/site.git:refs/heads/apart: git holds " + apart +
                                                       " and the log " + second +
                                                       ", and neither descends from the other, so git keeps its "
                                                       "commit"});
  EXPECT_EQ(attested, 1);
  // The log took git's value from its own, as a push would have.
  const std::vector<LandedRecord> landed = rig.landed();
  ASSERT_EQ(landed.size(), before + 1);
  EXPECT_EQ(landed.back().channel, "git/node");
  const auto* set = std::get_if<op::SetRef>(&landed.back().op.kind);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(*set, (op::SetRef{"team/site.git:refs/heads/main", oid(second), oid(first)}));
  EXPECT_EQ(git_ref("refs/heads/main"), second);
  EXPECT_EQ(git_ref("refs/heads/old"), second);
  EXPECT_EQ(git_ref("refs/heads/apart"), apart);
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/apart"), oid(second));

  const std::string lines = reconciliation_lines(out);
  EXPECT_NE(lines.find("orvel: advanced team/site.git:refs/heads/main \u2014 git was ahead of the log (its commit "
                       "descends from the log's), so the log now records git's value\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("orvel: reconciled team/site.git:refs/heads/main"), std::string::npos) << lines;
  // Only the diverged ref is left, at every later start alike.
  const std::vector<RefFinding> left = check_ref_agreement(*rig.platform->cells.view, root);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].state, RefAgreementState::Diverged);
  Reconciliation again = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_TRUE(again.advanced.empty());
  EXPECT_EQ(again.unreconciled, out.unreconciled);
  EXPECT_EQ(git_ref("refs/heads/apart"), apart);
}

// A commit git lost between the log's value and git's (a push made without
// keys whose middle commit is gone): git's commit does descend from the
// log's, but git cannot read the history that says so. That is a finding of
// its own, named by the missing object, counted as a disagreement, and
// reported with what to run; nothing is moved, at this start or the next.
TEST_F(ReconcileTest, AHistoryGitCannotReadIsItsOwnFindingAndNothingMoves) {
  land("refs/heads/main", zero, first);
  const std::string third = add_commit(work, "third");
  git_ok(work, {"push", "-q", repo, "main"});  // git: first, second, third
  const std::string loose = repo + "/objects/" + second.substr(0, 2) + "/" + second.substr(2);
  ASSERT_TRUE(fs::exists(loose)) << "the push packed its objects";
  fs::remove(loose);

  const std::string why =
      "git cannot read the history between the log's commit and git's: the object " + second + " is missing or damaged";
  const std::vector<RefFinding> expected = {
      {"team/site.git", "refs/heads/main", why, first, third, RefAgreementState::HistoryUnreadable}};
  EXPECT_EQ(check_ref_agreement(*rig.platform->cells.view, root), expected);
  EXPECT_EQ(nlohmann::json::parse(ref_agreement_reply(expected).body)["findings"][0]["state"], "history_unreadable");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const size_t before = rig.landed().size();
    Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
    EXPECT_TRUE(out.advanced.empty());
    EXPECT_TRUE(out.reconciled.empty());
    EXPECT_TRUE(out.retracted.empty());
    EXPECT_EQ(out.unreconciled,
              std::vector<std::string>{"team/site.git:refs/heads/main: git holds " + third + " and the log " + first +
                                       ", and " + why +
                                       "; nothing was moved: run `git fsck` in team/site.git and bring back the "
                                       "missing objects (fetch them into it from a clone that has them, or restore "
                                       "it), then restart"});
    EXPECT_EQ(rig.landed().size(), before);
    EXPECT_EQ(git_ref("refs/heads/main"), third);
    EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/main"), oid(first));
  }
}

// A log that recorded a symbolic ref as a ref of its own (as an older
// start did): git is never moved through it, and nothing is changed.
TEST_F(ReconcileTest, ALoggedSymbolicRefIsNeverMovedThrough) {
  land("refs/heads/main", zero, second);
  land("refs/heads/alias", zero, first);
  git_ok(repo, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_TRUE(out.reconciled.empty());
  EXPECT_EQ(out.unreconciled,
            std::vector<std::string>{"team/site.git:refs/heads/alias: git holds this name as a symbolic ref to "
                                     "refs/heads/main, not as a ref of its own, and the log records it at " +
                                     first + "; git is left as it is"});
  EXPECT_EQ(git_ref("refs/heads/main"), second);
  EXPECT_EQ(git_ok(repo, {"symbolic-ref", "refs/heads/alias"}), "refs/heads/main");
  EXPECT_EQ(rig.refs().at("team/site.git:refs/heads/alias"), oid(first));
}

// Names that are not UTF-8 are reported, each under its own bytes, and
// never recorded under another name.
TEST_F(ReconcileTest, ANameThatIsNotUtf8IsReportedNotRecorded) {
  git_ok(repo, {"update-ref", "refs/heads/caf\xe8", first});
  git_ok(repo, {"update-ref", "refs/heads/caf\xe9", second});
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_EQ(out.recorded, std::vector<std::string>{"team/site.git:refs/heads/main"});
  const std::string why = ": in git, not in the log, and its name is not UTF-8, so the log cannot hold it";
  EXPECT_EQ(out.unreconciled, (std::vector<std::string>{R"("team/site.git:refs/heads/caf\x{e8}")" + why,
                                                        R"("team/site.git:refs/heads/caf\x{e9}")" + why}));
  EXPECT_EQ(rig.refs().size(), 1u);
  EXPECT_EQ(check_ref_agreement(*rig.platform->cells.view, root).size(), 2u);
}

// A repository adopted past the repository's ref limit has every ref git
// holds recorded: its branches take pushes and deletions, and only a new
// ref is refused until it is back under the limit.
TEST_F(ReconcileTest, RefsGitHeldAreRecordedPastTheRepositoryLimit) {
  {
    std::lock_guard<std::mutex> hold(rig.platform->cells.ref_holdings->mutex);
    rig.platform->cells.ref_holdings->limits.repo = 2;
  }
  for (const char* b : {"refs/heads/b1", "refs/heads/b2", "refs/heads/b3"}) git_ok(repo, {"update-ref", b, first});
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_EQ(out.recorded.size(), 4u);
  EXPECT_TRUE(out.unreconciled.empty()) << out.unreconciled[0];
  EXPECT_TRUE(rig.platform->cells.ref_holdings->held_in_git.empty());

  auto update = [&](const std::string& ref, const std::string& old_oid, const std::string& new_oid) {
    return handle_git_update(*rig.platform, services,
                             R"({"repo":"team/site.git","refname":")" + ref + R"(","old":")" + old_oid +
                                 R"(","new":")" + new_oid + R"(","user":"alice"})");
  };
  EXPECT_EQ(update("refs/heads/b1", first, second).status, 200);
  EXPECT_EQ(update("refs/heads/b2", first, zero).status, 200);
  const ApiReply created = update("refs/heads/new", zero, first);
  EXPECT_EQ(created.status, 400);
  EXPECT_NE(created.body.find("--repo-ref-limit"), std::string::npos) << created.body;
}

TEST_F(ReconcileTest, ARefThatMovesAfterTheCheckIsLeftForTheOperator) {
  land("refs/heads/main", zero, second);
  git_ok(repo, {"update-ref", "refs/heads/main", first});
  std::vector<RefFinding> found = check_ref_agreement(*rig.platform->cells.view, root);
  ASSERT_EQ(found.size(), 1u);
  const std::string third = add_commit(work, "third");
  git_ok(work, {"push", "-q", "-f", repo, "main"});  // moves after the check
  Reconciliation out = reconcile_findings(*rig.platform, services, root, found);
  EXPECT_TRUE(out.reconciled.empty());
  ASSERT_EQ(out.unreconciled.size(), 1u);
  EXPECT_EQ(out.unreconciled[0].rfind("team/site.git:refs/heads/main: fatal: ", 0), 0u) << out.unreconciled[0];
  EXPECT_NE(out.unreconciled[0].find("but expected " + first), std::string::npos) << out.unreconciled[0];
  EXPECT_EQ(git_ref("refs/heads/main"), third);
}

// A ref whose `.lock` a killed git left (no git runs in the repository): the
// lock is removed and git moved forward to the log, instead of an
// UNRECONCILED "File exists" at every start.
TEST_F(ReconcileTest, AStaleRefLockIsRemovedAndGitMovedForward) {
  land("refs/heads/main", zero, second);
  git_ok(repo, {"update-ref", "refs/heads/main", first});
  write_file(repo + "/refs/heads/main.lock", second + "\n");
  ::testing::internal::CaptureStderr();
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.reconciled, std::vector<std::string>{"team/site.git:refs/heads/main"});
  EXPECT_TRUE(out.unreconciled.empty()) << out.unreconciled[0];
  EXPECT_EQ(said, "orvel: removed the lock refs/heads/main.lock that a git no longer running left on team/site.git\n");
  EXPECT_FALSE(std::filesystem::exists(repo + "/refs/heads/main.lock"));
  EXPECT_EQ(git_ref("refs/heads/main"), second);
}

TEST_F(ReconcileTest, ARefNameGitWouldAlterNeverReachesGit) {
  // Findings as an older check could have made them: a name that looks like
  // an option, and one git would cut at its NUL into refs/heads/a.
  std::vector<RefFinding> found = {
      {"team/site.git", "--no-deref", "git is behind a commit it already has", second, first,
       RefAgreementState::GitBehind},
      {"team/site.git", std::string("refs/heads/a\0b", 14), "git is behind a commit it already has", second,
       std::nullopt, RefAgreementState::GitBehind},
  };
  Reconciliation out = reconcile_findings(*rig.platform, services, root, found);
  EXPECT_TRUE(out.reconciled.empty());
  EXPECT_TRUE(out.unreconciled.empty());
  EXPECT_EQ(out.skipped, (std::vector<std::string>{
                             R"("team/site.git:--no-deref": a ref name does not begin with `-`)",
                             R"("team/site.git:refs/heads/a\0b": a ref name holds no control character)"}));
  EXPECT_EQ(git_ref("refs/heads/main"), second);  // untouched
  EXPECT_EQ(git_ref("refs/heads/a"), "");         // never made
}

// A log from before the decider refused such names still holds them: they are
// replayed into the view, skipped by reconciliation with one line each, and
// count as no disagreement, so readiness is not held back by them.
TEST_F(ReconcileTest, ALoggedNameGitCannotHoldIsSkippedWithItsLine) {
  land("refs/heads/main", zero, second);
  const std::string cut("team/site.git:refs/heads/a\0b", 28);
  const std::string outside = "../../etc.git:refs/heads/main";
  const std::string huge = "team/site.git:refs/heads/" + std::string(300 * 1024, 'x');
  {
    ViewCell::Guard guard = rig.platform->cells.view->lock();
    for (const std::string& key : {cut, outside, huge}) guard.view().refs[key] = oid(first);
  }
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_TRUE(out.reconciled.empty());
  EXPECT_TRUE(out.retracted.empty());
  EXPECT_TRUE(out.unreconciled.empty());
  ASSERT_EQ(out.skipped.size(), 3u);
  EXPECT_EQ(out.skipped[0], R"("../../etc.git:refs/heads/main": a repository name piece does not begin with `.`)");
  EXPECT_EQ(out.skipped[1], R"("team/site.git:refs/heads/a\0b": a ref name holds no control character)");
  EXPECT_EQ(out.skipped[2], "\"team/site.git:refs/heads/" + std::string(175, 'x') +
                                "\"...: a ref name is at most 1024 bytes");
  EXPECT_EQ(reconciliation_lines(out).find("orvel: skipped \"../../etc.git:refs/heads/main\": a repository name piece "
                                           "does not begin with `.` \u2014 git cannot store this ref name, so it stays "
                                           "in the log and git is not asked to hold it\n"),
            0u);
  EXPECT_EQ(git_ref("refs/heads/a"), "");
  EXPECT_TRUE(check_ref_agreement(*rig.platform->cells.view, root).empty());
  EXPECT_EQ(rig.refs().count(cut), 1u);  // the log keeps what it holds
}

// Every repository under the root is compared, not only those the log
// names: each ref git holds there that the log lacks is recorded at start,
// in one group with one attestation; a ref the log will not take (a branch
// named HEAD) is left for the operator, and a repository git cannot read is
// reported.
TEST_F(ReconcileTest, EveryRefOfAServedRepositoryIsRecorded) {
  EXPECT_TRUE(create_bare_repo(root, "team/new.git"));
  const std::string fresh = root + "/team/new.git";
  git_ok(work, {"push", "-q", fresh, "main", "main:refs/heads/HEAD"});
  git_ok(work, {"tag", "-a", "-m", "one", "v1", first});
  git_ok(work, {"push", "-q", fresh, "v1"});
  const std::string tag = git_ok(fresh, {"rev-parse", "refs/tags/v1"}).substr(0, 40);
  git_ok(fresh, {"update-ref", "refs/remotes/origin/main", first});
  std::string long_ref = "refs/heads/z";  // git holds it; at 1,217 bytes the log takes no such name
  for (int i = 0; i < 5; ++i) long_ref += "/" + std::string(240, 'x');
  git_ok(fresh, {"update-ref", long_ref, first});
  fs::create_directories(root + "/team/broken.git");
  write_file(root + "/team/broken.git/HEAD", "ref: refs/heads/main\n");

  // The log names no repository: only the served ones give findings.
  EXPECT_TRUE(check_ref_agreement(rig.refs(), root).empty());
  std::vector<RefFinding> before = check_ref_agreement(*rig.platform->cells.view, root);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(before[0], (RefFinding{"team/broken.git", "", "a repo under the root that cannot be read here",
                                   std::nullopt, std::nullopt, RefAgreementState::Unreadable}));
  EXPECT_EQ(before[1], (RefFinding{"team/new.git", "refs/heads/HEAD", "in git, not in the log", std::nullopt, second,
                                   RefAgreementState::GitOnly}));

  int attested = 0;
  services.attest_ref_state = [&](const PlatformState&) { ++attested; };
  Reconciliation out = reconcile_repos(rig.platform.get(), services, root);
  EXPECT_EQ(out.recorded, (std::vector<std::string>{"team/new.git:refs/heads/main", "team/new.git:refs/tags/v1",
                                                    "team/site.git:refs/heads/main"}));
  ASSERT_EQ(out.unreconciled.size(), 3u);
  EXPECT_EQ(out.unreconciled[0], "team/broken.git: a repo under the root that cannot be read here");
  EXPECT_EQ(out.unreconciled[1], "\"team/new.git:refs/heads/z/" + std::string(174, 'x') +
                                     "\"...: in git, not in the log, and the log cannot hold its name: a ref name is "
                                     "at most 1024 bytes");
  EXPECT_EQ(out.unreconciled[2].rfind("team/new.git:refs/heads/HEAD: in git, not in the log, and the log did not "
                                      "take it: ",
                                      0),
            0u)
      << out.unreconciled[2];
  EXPECT_TRUE(out.skipped.empty());
  const std::map<std::string, ContentHash> refs = rig.refs();
  EXPECT_EQ(refs.at("team/new.git:refs/heads/main"), oid(second));
  EXPECT_EQ(refs.at("team/new.git:refs/tags/v1"), oid(tag));
  EXPECT_EQ(refs.at("team/site.git:refs/heads/main"), oid(second));
  EXPECT_EQ(refs.count("team/new.git:refs/remotes/origin/main"), 0u);
  EXPECT_EQ(attested, 1);
  // What is left is what the log would not take.
  EXPECT_EQ(check_ref_agreement(*rig.platform->cells.view, root).size(), 3u);
  EXPECT_EQ(git_ref("refs/heads/main"), second);  // git untouched
}

TEST_F(ReconcileTest, AGitOnlyNodeComparesNothing) {
  git_ok(repo, {"update-ref", "refs/heads/extra", first});
  EXPECT_EQ(reconcile_repos(nullptr, services, root), Reconciliation{});
}

}  // namespace
}  // namespace orvel::testing
