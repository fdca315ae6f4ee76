// Workspaces the log holds whose directories are gone, as after an import:
// the start checks each out again at the head the log records, with real
// repositories, git and cp, and touches nothing that stands at a
// workspace's place.
#include <gtest/gtest.h>

#include "node/workspaces/workspace_fixture.h"
#include "node/workspaces/workspace_restore.h"

namespace orvel::testing {
namespace {

TEST(WorkspaceRestore, TheStartChecksOutAgainOnlyWorkspacesWithNothingAtTheirPlace) {
  WorkspaceRig rig;
  const std::string first = rig.head;
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("gone")).status, 200);
  const std::string second = add_commit(rig.work, "second");
  rig.push();
  for (const std::string name : {"moved-on", "kept", "blocked"})
    ASSERT_EQ(rig.create(WorkspaceRig::legacy(name)).status, 200);
  const uint64_t log_length = rig.log_length();
  // An import brings neither the workspaces nor the template clone.
  for (const std::string name : {"gone", "moved-on", "blocked"}) fs::remove_all(rig.workspace_dir(name));
  fs::remove_all(rig.template_dir());
  // What stands at a workspace's place is never replaced: its own directory
  // with uncommitted work, or anything else.
  http::testing::write_file(rig.workspace_dir("kept") / "notes.txt", "mine");
  http::testing::write_file(rig.workspace_dir("blocked"), "in the way");

  RestoredWorkspaces restored = restore_missing_workspaces(*rig.platform, rig.root, "http://127.0.0.1:9");
  EXPECT_EQ(restored.restored, 2u);
  EXPECT_TRUE(restored.failed.empty());
  EXPECT_EQ(workspace_restore_lines(restored),
            "workspaces: 2 the log holds were not on disk and are checked out again at the heads it records; work "
            "never pushed to the node from them is lost\n");
  // Each at the head the log records, not the repository's newest commit.
  EXPECT_EQ(git_ok(rig.workspace_dir("gone").string(), {"rev-parse", "HEAD"}), first);
  EXPECT_EQ(git_ok(rig.workspace_dir("moved-on").string(), {"rev-parse", "HEAD"}), second);
  for (const std::string name : {"gone", "moved-on"}) {
    SCOPED_TRACE(name);
    const std::string dir = rig.workspace_dir(name).string();
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(git_ok(dir, {"remote", "get-url", "origin"}), "http://127.0.0.1:9/team/site.git");
    EXPECT_FALSE(on_disk(rig.workspace_dir(name).parent_path() / ("." + name + ".new")));
  }
  EXPECT_EQ(http::testing::read_file(rig.workspace_dir("kept") / "notes.txt"), "mine");
  EXPECT_EQ(http::testing::read_file(rig.workspace_dir("blocked")), "in the way");
  // The log already holds them: nothing is written to it, and a second start
  // finds nothing to do.
  EXPECT_EQ(rig.log_length(), log_length);
  RestoredWorkspaces again = restore_missing_workspaces(*rig.platform, rig.root, "http://127.0.0.1:9");
  EXPECT_EQ(again.restored, 0u);
  EXPECT_EQ(workspace_restore_lines(again), "");
}

}  // namespace
}  // namespace orvel::testing
