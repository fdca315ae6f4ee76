// POST /api/workspace/archive through archive_workspace.
#include <gtest/gtest.h>

#include "node/workspaces/workspace_archive.h"
#include "node/platform/writer_failure_reply.h"
#include "node/workspaces/workspace_fixture.h"
#include "support/fault_file_system.h"

namespace orvel::testing {
namespace {

// Archives sit one level below this path, in a directory named after the change's generation. In
// the older layout this path is itself the archived clone, which is why the tests look for .git at
// both levels.
fs::path archive_base(const WorkspaceRig& rig, const std::string& name) {
  return fs::path(rig.root) / ".orvel" / "archive" / "workspaces" / "team" / "site" / name;
}

TEST(WorkspaceArchive, ArchiveMovesTheWorkspaceToItsGenerationAndARetryAnswersTheSame) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  // The file is not in any commit, so finding it in the archive shows that the working tree was
  // moved and not cloned afresh.
  http::testing::write_file(rig.workspace_dir("fix-1") / "work.txt", "done");

  ApiReply reply = rig.archive(rig.archive_body(b, rig.head));
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = parse_reply(reply);
  const fs::path versioned = archive_base(rig, "fix-1") / archive_generation_name("c1");
  // The name depends on the change id alone, so a retry can work out the same path without having
  // stored it.
  EXPECT_EQ(archive_generation_name("c1"), digest_text(blake3_content_hash("c1")));
  EXPECT_EQ(body["already_archived"], false);
  EXPECT_EQ(body["archived_path"], versioned.string());
  EXPECT_EQ(body["change_id"], "c1");
  EXPECT_EQ(body["workspace"], "team/site/fix-1");
  // The creation took sequence 0, so the archive is the second entry.
  EXPECT_EQ(body["operation"]["seq"], 1);
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-1")));
  EXPECT_TRUE(on_disk(versioned / "work.txt"));
  std::optional<ChangeRecord> change = rig.change("c1");
  ASSERT_TRUE(change);
  // The record outlives the workspace: just its link to an active workspace is cleared, which is
  // what lets a retry be recognised.
  EXPECT_FALSE(change->active_workspace);
  auto landed = rig.landed();
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed[1].first, "git/builder");
  ASSERT_TRUE(std::holds_alternative<op::ArchiveChange>(landed[1].second.kind));
  // The archive op carries no scope, so a node that requires one refuses it; the next test relies
  // on that.
  EXPECT_FALSE(landed[1].second.scope);

  ApiReply again = rig.archive(rig.archive_body(b, rig.head));
  ASSERT_EQ(again.status, 200) << again.body;
  nlohmann::json retry = parse_reply(again);
  EXPECT_EQ(retry["already_archived"], true);
  EXPECT_EQ(retry["archived_path"], versioned.string());
  EXPECT_EQ(retry["operation"]["already_applied"], true);
  // The retry reports the sequence and hash of the first archive instead of landing a second op,
  // so a client that lost the first answer gets the same facts.
  EXPECT_EQ(retry["operation"]["seq"], body["operation"]["seq"]);
  EXPECT_EQ(retry["operation"]["hash"], body["operation"]["hash"]);

  // The change stays in the view: creating it again is refused.
  ApiReply recreate = rig.create(rig.advanced(b));
  EXPECT_EQ(recreate.status, 409);
  EXPECT_EQ(parse_reply(recreate)["error"],
            "the requested change, idempotency key or workspace already has a different durable state");
}

TEST(WorkspaceArchive, ARefusedOpMovesTheWorkspaceBack) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  // Switched on after the creation, so the archive is the op that gets refused.
  rig.platform->cells.require_scope->store(true);
  ApiReply reply = rig.archive(rig.archive_body(b, rig.head));
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(parse_reply(reply)["code"], "scope_required");
  // Files and record must agree after a refusal: the clone is back in place, nothing is left under
  // the generation name, and the change still counts the workspace as active.
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / ".git"));
  EXPECT_FALSE(on_disk(archive_base(rig, "fix-1") / archive_generation_name("c1")));
  EXPECT_TRUE(rig.change("c1")->active_workspace);
}

TEST(WorkspaceArchive, ASecondChangeOfTheSameWorkspaceGetsItsOwnGeneration) {
  WorkspaceRig rig;
  ChangeBinding first = rig.binding("fix-1", "c1");
  // The same workspace name under another change id. The first change has to be archived before
  // the second is created, because its directory would still occupy the name.
  ChangeBinding second = rig.binding("fix-1", "c2");
  ASSERT_EQ(rig.create(rig.advanced(first)).status, 200);
  ASSERT_EQ(rig.archive(rig.archive_body(first, rig.head)).status, 200);
  ASSERT_EQ(rig.create(rig.advanced(second)).status, 200);
  ApiReply reply = rig.archive(rig.archive_body(second, rig.head));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Each change id gives its own directory name, so the second archive lands beside the first and
  // does not overwrite it.
  EXPECT_TRUE(on_disk(archive_base(rig, "fix-1") / archive_generation_name("c1") / ".git"));
  EXPECT_TRUE(on_disk(archive_base(rig, "fix-1") / archive_generation_name("c2") / ".git"));
}

TEST(WorkspaceArchive, ALegacyArchiveMovesIntoTheOnePriorGeneration) {
  WorkspaceRig rig;
  ChangeBinding first = rig.binding("fix-1", "c1");
  ChangeBinding second = rig.binding("fix-1", "c2");
  ASSERT_EQ(rig.create(rig.advanced(first)).status, 200);
  ASSERT_EQ(rig.archive(rig.archive_body(first, rig.head)).status, 200);
  // The older layout: the archive base itself is the archived clone.
  const fs::path base = archive_base(rig, "fix-1");
  // The clone takes a detour through a temporary path because it cannot replace its own parent.
  // The base must be empty for the remove to succeed, and gone before the clone takes its name.
  fs::rename(base / archive_generation_name("c1"), rig.tmp.path() / "moved");
  fs::remove(base);
  fs::rename(rig.tmp.path() / "moved", base);
  ASSERT_TRUE(on_disk(base / ".git"));

  ASSERT_EQ(rig.create(rig.advanced(second)).status, 200);
  ApiReply reply = rig.archive(rig.archive_body(second, rig.head));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The base is a plain container again. The old clone could be given to c1 because c1 is the one
  // earlier change archived from this workspace.
  EXPECT_FALSE(on_disk(base / ".git"));
  EXPECT_TRUE(on_disk(base / archive_generation_name("c1") / ".git"));
  EXPECT_TRUE(on_disk(base / archive_generation_name("c2") / ".git"));
}

TEST(WorkspaceArchive, ALegacyArchiveWithNoPriorChangeIsLeftWhereItIs) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  const fs::path base = archive_base(rig, "fix-1");
  // A .git directly in the base looks like an older-layout archive, yet c1 is the sole change here
  // and is still active. With zero earlier changes to own it, the archive cannot be assigned.
  fs::create_directories(base / ".git");
  ApiReply reply = rig.archive(rig.archive_body(b, rig.head));
  EXPECT_EQ(reply, api_error(500, "legacy archive cannot be assigned to exactly one prior change generation"));
  EXPECT_TRUE(on_disk(base / ".git"));
  // The request stops with both directories where they were and the change still active, so
  // nothing has to be undone by hand.
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / ".git"));
  EXPECT_TRUE(rig.change("c1")->active_workspace);
}

TEST(WorkspaceArchive, RequestErrorsAnswerTheirStatusAndRefusal) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  nlohmann::json good = rig.archive_body(b, rig.head);
  // Starts from a valid body and alters one key, so each row built with it tests a single fault. A
  // null value removes the key, so a null channel tests a missing one.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json body = good;
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
    return body.dump();
  };
  ChangeBinding stale = b;
  // Committed but not pushed: its id serves as a revision that differs from the one the workspace
  // was created at.
  std::string other = add_commit(rig.work, "later");
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string error;
  };
  // Both code and text are checked because rows share codes: four different faults answer
  // workspace_state. In the last row, abc has an odd number of hex digits and cannot form whole
  // bytes.
  const std::vector<Case> cases = {
      {"{", 400, "malformed_request", "request body is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {with("repo", "team/sub/site"), 400, "malformed_request", "repo must be owner/repo"},
      {with("name", ".hidden"), 400, "malformed_request", "bad repo or workspace name"},
      {with("name", "a b"), 400, "malformed_request", "bad repo or workspace name"},
      {with("channel", nullptr), 400, "malformed_request",
       "archive requires non-empty change, idempotency_key and signed channel"},
      {with("change", "nope"), 409, "workspace_state", "no durable change has the requested identity"},
      {with("idempotency_key", "other"), 409, "workspace_state",
       "archive binding does not match the durable change channel, workspace and idempotency key"},
      {with("channel", "bob"), 409, "workspace_state",
       "archive binding does not match the durable change channel, workspace and idempotency key"},
      {rig.archive_body(stale, other).dump(), 409, "workspace_state",
       "signed archive payload does not match the requested change, workspace and revision"},
      {with("payload_hex", "abc"), 400, "malformed_request", "bad hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Calls the handler directly, since the first row is not valid JSON and has to arrive as raw
    // text.
    ApiReply reply = archive_workspace(*rig.platform, rig.request(), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    nlohmann::json body = parse_reply(reply);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["error"], c.error);
  }
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / ".git"));
  // The one entry is the creation, so none of the refused requests reached the log.
  EXPECT_EQ(rig.log_length(), 1u);
}

TEST(WorkspaceArchive, AnArchivedChangeWhoseFilesAreMissingIsReportedInconsistent) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
  ASSERT_EQ(rig.archive(rig.archive_body(b, rig.head)).status, 200);
  // Leaves a record that says archived with no files behind it.
  fs::remove_all(archive_base(rig, "fix-1"));
  ApiReply reply = rig.archive(rig.archive_body(b, rig.head));
  // Compare the ordinary retry, which answers 200: the record alone is not enough, the archived
  // directory must be there as well.
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(parse_reply(reply)["error"], "the change is archived but its filesystem state is inconsistent");
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// An archive whose op the log cannot make durable moves the workspace back
// and is answered as any op the disk refuses; its retry is not told the
// change is archived by that op.
TEST(WorkspaceArchiveOnAFailedLog, IsAnswered503WithRetryAfterAndTheWorkspaceStays) {
  for (FsOp fault : {FsOp::Write, FsOp::Fdatasync}) {
    SCOPED_TRACE(fault == FsOp::Write ? "write fails" : "sync fails");
    // Each fault gets its own file system and rig, because the writer stays stopped after one
    // failure.
    FaultFileSystem log_fs;
    WorkspaceRig rig(log_fs);
    ChangeBinding b = rig.binding();
    ASSERT_EQ(rig.create(rig.advanced(b)).status, 200);
    // Armed after the creation has landed, so the fault hits the archive's op. ENOSPC is the
    // disk-full error, hence the storage-full text expected below.
    log_fs.fail(fault, 1, ENOSPC);

    ApiReply refused = rig.archive(rig.archive_body(b, rig.head));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.retry_after_secs, std::optional<uint64_t>(30));
    EXPECT_EQ(parse_reply(refused)["error"], kStorageFullText);
    EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / ".git"));

    ApiReply retried = rig.archive(rig.archive_body(b, rig.head));
    EXPECT_EQ(retried.status, 503) << retried.body;
    // The text differs from the first answer: the writer has stopped, so the retry is refused for
    // that reason even though it is the same request.
    EXPECT_EQ(parse_reply(retried)["error"], kWriterStoppedText);
    // The second refusal must leave the clone in place too, not strand it in the archive.
    EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / ".git"));
  }
}

}  // namespace
}  // namespace orvel::testing
