// The per-user workspace allowance and the repository locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "node/workspaces/repo_locks.h"
#include "node/workspaces/workspace_claim.h"
#include "node/workspaces/workspace_fixture.h"

namespace orvel::testing {
namespace {

// The user and limit travel in the request, while the body stays raw text so that malformed input
// can be passed too. An empty optional means the creation may go on; a value is the refusal to
// send back.
std::optional<ApiReply> allowance(WorkspaceRig& rig, const std::string& user, uint32_t limit,
                                  const std::string& body) {
  return check_workspace_allowance(*rig.platform, rig.request(user, limit), body);
}

TEST(WorkspaceAllowance, TheQuotaPlusFirstNewWorkspaceIsRefusedUntilOneIsArchived) {
  WorkspaceRig rig;
  ChangeBinding one = rig.binding("one", "c1");
  // One change-bound and one legacy creation: both forms count, so builder now holds 2.
  ASSERT_EQ(rig.create(rig.advanced(one)).status, 200);
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("two")).status, 200);
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("other"), "someone").status, 200);  // another user's

  const std::string third = WorkspaceRig::legacy("three").dump();
  EXPECT_FALSE(allowance(rig, "builder", 0, third));  // no limit
  // Two held leaves room under a limit of 3, but a limit of 2 is already reached, so the third is
  // refused there.
  EXPECT_FALSE(allowance(rig, "builder", 3, third));
  std::optional<ApiReply> refused = allowance(rig, "builder", 2, third);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body,
            R"({"actual":"2 workspaces","code":"quota_exceeded","error":"you already hold 2 workspaces, which is )"
            R"(this node's per-user limit","expected":"at most 2 workspaces","next":"archive a workspace you are )"
            R"(finished with (POST /api/workspace/archive) to free the allowance, or ask the operator to raise the )"
            R"(limit"})");
  // Retrying an existing workspace never costs allowance; other users' workspaces do not count.
  EXPECT_FALSE(allowance(rig, "builder", 2, WorkspaceRig::legacy("two").dump()));
  // This user holds one workspace, so a second still fits a limit of 2.
  EXPECT_FALSE(allowance(rig, "someone", 2, third));
  // Bodies the creation handler refuses pass.
  for (const std::string& body : {std::string("not json"), std::string(R"({"repo":7,"name":"x"})"),
                                  std::string(R"({"repo":"team/site"})"), std::string("[]")})
    EXPECT_FALSE(allowance(rig, "builder", 2, body)) << body;

  // Archiving takes the tally from 2 to 1, so the body refused above now passes at the same limit.
  ASSERT_EQ(rig.archive(rig.archive_body(one, rig.head)).status, 200);
  EXPECT_FALSE(allowance(rig, "builder", 2, third));
}

TEST(WorkspaceAllowance, ACreationUnderWayCountsUntilItsClaimIsReleased) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("one")).status, 200);
  const WorkspaceRequest builder = rig.request("builder", 2);

  // One landed workspace plus this claim makes 2. The claim sits in a named variable because its
  // place stays taken while it is held.
  Result<WorkspaceClaim, ApiReply> two = claim_workspace_allowance(*rig.platform, builder, "team/site/two");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->holds());
  // The creation under way counts for the early check and for the next claim.
  std::optional<ApiReply> early = allowance(rig, "builder", 2, WorkspaceRig::legacy("three").dump());
  ASSERT_TRUE(early);
  EXPECT_EQ(parse_reply(*early)["actual"], "2 workspaces");
  Result<WorkspaceClaim, ApiReply> three = claim_workspace_allowance(*rig.platform, builder, "team/site/three");
  ASSERT_FALSE(three);
  // The whole reply is compared, so a caller sees the same refusal whether the early check or the
  // claim catches it.
  EXPECT_EQ(three.error(), *early);
  // A landed workspace costs nothing again; another user's claims are theirs.
  Result<WorkspaceClaim, ApiReply> again = claim_workspace_allowance(*rig.platform, builder, "team/site/one");
  ASSERT_TRUE(again);
  // Success without a reservation: the workspace is already in the tally, and holding a place for
  // it as well would count it twice.
  EXPECT_FALSE(again->holds());
  EXPECT_TRUE(claim_workspace_allowance(*rig.platform, rig.request("someone", 2), "team/site/three"));

  // Released (its op refused, or landed and in the tally), it frees its place.
  *two = WorkspaceClaim{};
  EXPECT_FALSE(allowance(rig, "builder", 2, WorkspaceRig::legacy("three").dump()));
  EXPECT_TRUE(claim_workspace_allowance(*rig.platform, builder, "team/site/three"));
}

TEST(RepoLocks, OneLockPerNameThatSerialisesItsHolders) {
  RepoLockHandle a = repo_lock_for("locks/site");
  EXPECT_EQ(a, repo_lock_for("locks/site"));
  EXPECT_NE(a, repo_lock_for("locks/other"));

  // Taken before either thread starts, so the thread wanting the same name cannot get in first.
  auto held = lock_repo(a);
  // Atomic because this thread reads the flags while the others may still be running.
  std::atomic<bool> other_repo_done{false};
  std::atomic<bool> same_repo_done{false};
  std::thread other([&] {
    auto g = lock_repo(repo_lock_for("locks/other"));
    other_repo_done = true;
  });
  std::thread same([&] {
    auto g = lock_repo(repo_lock_for("locks/site"));
    same_repo_done = true;
  });
  // The lock on locks/site is still held here, so if the two names shared a lock this join would
  // hang instead of failing an expectation.
  other.join();  // a different repository is not held up
  EXPECT_TRUE(other_repo_done);
  // Gives the waiting thread time to reach the lock. A slow machine could hide a missing lock, but
  // cannot make a working one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(same_repo_done);
  // Must come before the join below, which would otherwise wait for a thread that waits for this
  // lock.
  held.unlock();
  same.join();
  EXPECT_TRUE(same_repo_done);
}

TEST(RepoLocks, CreationAndArchiveOfOneRepositoryTakeTheSameLock) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  // Taken after the setup creation, which needs this same lock and would block if it were already
  // held.
  auto held = lock_repo(repo_lock_for("team/site"));
  std::atomic<int> finished{0};
  std::thread archiver([&] {
    EXPECT_EQ(rig.archive(rig.archive_body(b, rig.head)).status, 200);
    ++finished;
  });
  std::thread creator([&] {
    EXPECT_EQ(rig.create(WorkspaceRig::legacy("other")).status, 200);
    ++finished;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(finished.load(), 0);
  // The archive must wait before it moves files, not just before it records the operation.
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1")));
  held.unlock();
  // The two requests concern different workspaces, fix-1 and other, so both succeed whichever gets
  // the lock first.
  archiver.join();
  creator.join();
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace orvel::testing
