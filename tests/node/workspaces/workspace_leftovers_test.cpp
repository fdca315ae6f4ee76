// What a creation cut by a kill leaves on disk, and how the next creation and
// the next start recognise and settle it: real repositories, real git and
// cp, a real sequencer and op log; the leftovers are made the way a kill at
// each step leaves them.
#include <gtest/gtest.h>

#include "node/workspaces/checkout.h"
#include "node/workspaces/workspace_archive.h"
#include "node/workspaces/workspace_fixture.h"
#include "node/workspaces/workspace_leftovers.h"

namespace orvel::testing {
namespace {

// Writes `text` at `path`, making its directories first.
void put_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  http::testing::write_file(path, text);
  ASSERT_TRUE(on_disk(path)) << path;
}

fs::path staging_of(const WorkspaceRig& rig, const std::string& name) {
  return rig.workspace_dir(name).parent_path() / ("." + name + ".new");
}

TEST(WorkspaceLeftovers, TheNextCreationClearsWhatACutOneLeft) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("a")).status, 200);
  const std::string second = add_commit(rig.work, "second");
  rig.push();

  // A checkout of `second` killed in the template: git's index.lock, and a
  // file of the new commit written while the index still names the old one.
  const fs::path git_dir = rig.template_dir() / ".git";
  put_file(git_dir / "index.lock", "");
  put_file(rig.template_dir() / "more.txt", "half written");
  EXPECT_TRUE(has_git_lock_file(git_dir));
  // A copy cut part way, at a workspace's own place (as creations made before
  // the staging place left one) and at the staging place.
  put_file(rig.workspace_dir("b") / "file0.txt", "half copied");
  put_file(staging_of(rig, "c") / "stray.txt", "half copied");

  for (const std::string name : {"b", "c"}) {
    SCOPED_TRACE(name);
    ApiReply reply = rig.create(WorkspaceRig::legacy(name));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string dir = rig.workspace_dir(name).string();
    EXPECT_EQ(git_ok(dir, {"rev-parse", "HEAD"}), second);
    EXPECT_EQ(git_ok(dir, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_FALSE(on_disk(staging_of(rig, name)));
  }
  EXPECT_FALSE(has_git_lock_file(git_dir));
  EXPECT_EQ(rig.log_length(), 3u);

  // A workspace the view holds is never taken for a leftover.
  put_file(rig.workspace_dir("a") / "notes.txt", "mine");
  EXPECT_EQ(rig.create(WorkspaceRig::legacy("a")), api_error(409, "workspace already exists"));
  EXPECT_TRUE(on_disk(rig.workspace_dir("a") / "notes.txt"));
}

TEST(WorkspaceLeftovers, TheStartFinishesALandedCopyAndClearsEveryOtherLeftover) {
  WorkspaceRig rig;
  for (const std::string name : {"landed", "taken"}) ASSERT_EQ(rig.create(WorkspaceRig::legacy(name)).status, 200);
  // "landed": its op landed, the rename into place was cut.
  fs::rename(rig.workspace_dir("landed"), staging_of(rig, "landed"));
  // "taken": a copy beside a workspace already in place is not moved over it.
  fs::copy(rig.workspace_dir("taken"), staging_of(rig, "taken"), fs::copy_options::recursive);
  // "moved": the view holds it at another commit than the copy's.
  const std::string first = rig.head;
  add_commit(rig.work, "second");
  rig.push();
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("moved")).status, 200);
  fs::rename(rig.workspace_dir("moved"), staging_of(rig, "moved"));
  git_ok(staging_of(rig, "moved").string(), {"checkout", "-q", "--detach", first});
  // "never": no op of it landed.
  put_file(staging_of(rig, "never") / "file0.txt", "half copied");
  // A template clone cut before its rename.
  put_file(template_clone_place(rig.template_dir()) / ".git" / "HEAD", "ref: refs/heads/main\n");
  // Not a leftover: a name the node never stages under.
  put_file(rig.workspace_dir("x").parent_path() / ".kept" / "f", "kept");

  WorkspaceLeftovers settled = settle_workspace_leftovers(*rig.platform, rig.root);
  EXPECT_EQ(settled.finished, 1u);
  EXPECT_EQ(settled.cleared, 4u);
  EXPECT_EQ(settled.failed, 0u);
  EXPECT_EQ(workspace_leftover_lines(settled), "workspaces: 1 creations cut by a stop finished, 4 cleared\n");

  EXPECT_EQ(git_ok(rig.workspace_dir("landed").string(), {"rev-parse", "HEAD"}), first);
  EXPECT_TRUE(on_disk(rig.workspace_dir("taken") / ".git"));
  for (const std::string name : {"landed", "taken", "moved", "never"}) {
    EXPECT_FALSE(on_disk(staging_of(rig, name))) << name;
  }
  EXPECT_FALSE(on_disk(rig.workspace_dir("moved")));
  EXPECT_FALSE(on_disk(rig.workspace_dir("never")));
  EXPECT_FALSE(on_disk(template_clone_place(rig.template_dir())));
  EXPECT_TRUE(on_disk(rig.workspace_dir("x").parent_path() / ".kept" / "f"));
  // A second start finds nothing to do.
  EXPECT_EQ(workspace_leftover_lines(settle_workspace_leftovers(*rig.platform, rig.root)), "");
}

// An archive cut between the workspace's move and its ArchiveChange: the log
// holds the change as active while its directory is in the archive. No other
// creation takes the workspace meanwhile, the start moves it back and says
// so, and an archive whose op landed stands.
TEST(WorkspaceLeftovers, TheStartMovesBackAnArchiveTheLogNeverRecorded) {
  WorkspaceRig rig;
  const ChangeBinding cut = rig.binding("fix-1", "c1");
  const ChangeBinding done = rig.binding("fix-2", "c2");
  for (const ChangeBinding& b : {cut, done}) ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  ASSERT_EQ(rig.archive(rig.archive_body(done, rig.head)).status, 200);
  const fs::path done_archive =
      fs::path(rig.root) / ".orvel/archive/workspaces/team/site/fix-2" / archive_generation_name("c2");
  const fs::path archived =
      fs::path(rig.root) / ".orvel/archive/workspaces/team/site/fix-1" / archive_generation_name("c1");
  fs::create_directories(archived.parent_path());
  fs::rename(rig.workspace_dir("fix-1"), archived);
  const uint64_t logged = rig.log_length();

  // The view, not the directory, says the workspace exists.
  EXPECT_EQ(rig.create(WorkspaceRig::legacy("fix-1"), "other"), api_error(409, "workspace already exists"));
  EXPECT_EQ(rig.create(rig.advanced(rig.binding("fix-1", "c3"))).status, 409);
  EXPECT_EQ(rig.log_length(), logged);
  EXPECT_EQ(rig.change("c1")->active_workspace, "team/site/fix-1");
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-1")));

  WorkspaceLeftovers settled = settle_workspace_leftovers(*rig.platform, rig.root);
  EXPECT_EQ(workspace_leftover_lines(settled),
            "workspaces: the archive of team/site/fix-1 (change c1) was cut by a stop before the log recorded it; " +
                archived.string() + " is moved back to " + rig.workspace_dir("fix-1").string() +
                ", and the change keeps its workspace until its owner archives it again\n");
  EXPECT_EQ(git_ok(rig.workspace_dir("fix-1").string(), {"rev-parse", "HEAD"}), rig.head);
  EXPECT_FALSE(on_disk(archived));
  EXPECT_TRUE(on_disk(done_archive / ".git"));
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-2")));
  EXPECT_EQ(workspace_leftover_lines(settle_workspace_leftovers(*rig.platform, rig.root)), "");

  // The owner's retry archives it.
  ApiReply retried = rig.archive(rig.archive_body(cut, rig.head));
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(parse_reply(retried)["already_archived"], false);
  EXPECT_TRUE(on_disk(archived / ".git"));
  EXPECT_FALSE(rig.change("c1")->active_workspace);
}

}  // namespace
}  // namespace orvel::testing
