// POST /api/workspace through create_workspace: real repositories, real git
// and cp, a real sequencer and op log.
#include <gtest/gtest.h>

#include <thread>

#include "node/workspaces/workspace_ops.h"
#include "node/platform/writer_failure_reply.h"
#include "node/workspaces/workspace_fixture.h"
#include "support/fault_file_system.h"

namespace orvel::testing {
namespace {

TEST(WorkspaceCreate, LegacyFormChecksOutHeadWithOriginAtTheNodeAndRecordsTheHead) {
  WorkspaceRig rig;
  // The legacy form gives just a repository and a name, so the base is the repository's current
  // head and no change record is involved.
  ApiReply reply = rig.create(WorkspaceRig::legacy("fix-1"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = parse_reply(reply);
  const fs::path dir = rig.workspace_dir("fix-1");
  EXPECT_EQ(body["created"], true);
  EXPECT_EQ(body["head"], rig.head);
  EXPECT_EQ(body["path"], dir.string());
  EXPECT_EQ(body["workspace"], "team/site/fix-1");
  // A timing varies from run to run, so its type is checked and not its value.
  EXPECT_TRUE(body["copy_ms"].is_number_float());
  // The reply leaves the operation out, although the creation does land one, as the log check
  // below shows.
  EXPECT_FALSE(body.contains("operation"));

  EXPECT_EQ(git_ok(dir.string(), {"rev-parse", "HEAD"}), rig.head);
  // Origin is the node's HTTP address and not a local path, so a plain fetch or push from the
  // workspace goes through the node.
  EXPECT_EQ(git_ok(dir.string(), {"remote", "get-url", "origin"}), "http://127.0.0.1:8417/team/site.git");
  EXPECT_EQ(git_ok(dir.string(), {"status", "--porcelain"}), "");
  // These two settings keep git from starting garbage collection or maintenance by itself inside
  // the workspace.
  EXPECT_EQ(git_ok(dir.string(), {"config", "gc.auto"}), "0");
  EXPECT_EQ(git_ok(dir.string(), {"config", "maintenance.auto"}), "false");

  EXPECT_EQ(rig.workspace_head("team/site/fix-1"), parse_git_oid(rig.head));
  auto landed = rig.landed();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].first, "git/builder");
  const auto* set = std::get_if<op::SetWorkspaceHead>(&landed[0].second.kind);
  ASSERT_NE(set, nullptr);
  // The workspace had no head before, so there is no previous value to replace.
  EXPECT_FALSE(set->prev);
  ASSERT_TRUE(landed[0].second.scope);
  // The op is scoped to this node's own key, and it lands under the requesting user's channel.
  EXPECT_EQ(landed[0].second.scope->node, rig.node.key_hash());
}

TEST(WorkspaceCreate, LaterCreationsFetchIntoTheTemplateInsteadOfCloning) {
  WorkspaceRig rig;
  // The first creation in a repository builds the template that later ones copy from.
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("one")).status, 200);
  // A marker inside the template's git directory survives a fetch but not a fresh clone.
  http::testing::write_file(rig.template_dir() / ".git" / "marker", "kept");
  add_commit(rig.work, "second");
  // The repository's head moves between the two creations, so the second is right just when the
  // template was refreshed first.
  const std::string second = rig.push();
  ApiReply reply = rig.create(WorkspaceRig::legacy("two"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(on_disk(rig.template_dir() / ".git" / "marker"));
  EXPECT_EQ(git_ok(rig.workspace_dir("two").string(), {"rev-parse", "HEAD"}), second);
  // Refreshing the template must not disturb a workspace copied from it earlier.
  EXPECT_EQ(git_ok(rig.workspace_dir("one").string(), {"rev-parse", "HEAD"}), rig.head);
}

TEST(WorkspaceCreate, RequestErrorsAnswerTheirStatusAndBody) {
  WorkspaceRig rig;
  // A repository that exists but has no commits, which answers 400; the row for team/nothing names
  // one that does not exist and answers 404.
  ASSERT_TRUE(create_bare_repo(rig.root, "team/empty.git"));
  struct Case {
    std::string body;
    int status;
    std::string error;  // the `error` member
    std::string code;   // the refusal code, when a refusal
  };
  const std::string h = rig.head;
  // A full-length id of an object that does exist but is a tree. Together with the row of forty
  // a's, which names no object, it covers both ways a base can fail to be a commit.
  const std::string tree = git_ok(rig.work, {"rev-parse", "HEAD^{tree}"});
  // Complete except for the signature fields. The rows using it still expect errors about the
  // base, so the base is checked before the signed payload is asked for.
  auto adv = [&](const std::string& base) {
    return nlohmann::json{{"repo", "team/site"}, {"name", "w"}, {"base", base}, {"owner", "alice"},
                          {"change", "c"},       {"idempotency_key", "k"}}
        .dump();
  };
  // The order of checks shows in the rows: JSON, then repo and name, then the advanced fields,
  // then the repository, then the base. A key that is present but null still selects the advanced
  // form. The 39-character base is one short of the shorter full length.
  const std::vector<Case> cases = {
      {"{\"repo\":", 400, "bad json: EOF while parsing a value at line 1 column 8", ""},
      {"[1,2]", 400, "repo must be owner/repo", ""},
      {R"({"repo":"team","name":"w"})", 400, "repo must be owner/repo", ""},
      {R"({"repo":"team/site/extra","name":"w"})", 400, "repo must be owner/repo", ""},
      {R"({"repo":7,"name":"w"})", 400, "repo must be owner/repo", ""},
      {R"({"repo":"team/","name":"w"})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"/site","name":"w"})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":".cache"})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":"fix 1"})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":""})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":"..."})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":"caf\u00e9"})", 400, "bad repo or workspace name", ""},
      {R"({"repo":"team/site","name":"w","base":null})", 400,
       "advanced workspace creation requires non-empty base, owner, change and idempotency_key", "malformed_request"},
      {R"({"repo":"team/site","name":"w","base":"","owner":"a","change":"c","idempotency_key":"k"})", 400,
       "advanced workspace creation requires non-empty base, owner, change and idempotency_key", "malformed_request"},
      {R"({"repo":"team/nothing","name":"w"})", 404, "no such repo", ""},
      {R"({"repo":"team/empty","name":"w"})", 400, "repository has no commits", ""},
      {adv(h.substr(0, 39)), 400, "base must be a full 40- or 64-character Git object id", "malformed_request"},
      {adv(tree), 400, "base does not name a commit in this repository", "malformed_request"},
      {adv(std::string(40, 'a')), 400, "base does not name a commit in this repository", "malformed_request"},
  };
  for (const Case& c : cases) {
    ApiReply reply = create_workspace(*rig.platform, rig.request(), c.body);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    nlohmann::json body = parse_reply(reply);
    EXPECT_EQ(body.value("error", ""), c.error);
    if (c.code.empty()) {
      // A plain error has the error member and nothing else; a refusal carries a code as well.
      EXPECT_EQ(body.size(), 1u) << reply.body;
    } else {
      EXPECT_EQ(body.value("code", ""), c.code);
    }
  }
  // Even the parent directory is absent, so these requests were refused before any workspace path
  // was prepared.
  EXPECT_FALSE(on_disk(fs::path(rig.root) / ".orvel" / "workspaces"));
  EXPECT_EQ(rig.log_length(), 0u);
}

TEST(WorkspaceCreate, ADotInsideANameIsAccepted) {
  WorkspaceRig rig;
  // The table above refuses a name that starts with a dot; inside a name a dot is fine, as are the
  // hyphen and underscore.
  EXPECT_EQ(rig.create(WorkspaceRig::legacy("fix-1.b_2")).status, 200);
}

TEST(WorkspaceCreate, LegacyRequestForAnExistingDirectoryIsRefusedAndLeavesItAlone) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("fix-1")).status, 200);
  // An uncommitted file, so its survival shows that the directory was not replaced by a new
  // checkout.
  http::testing::write_file(rig.workspace_dir("fix-1") / "notes.txt", "mine");
  // A legacy body has no change or idempotency key to recognise a retry by, so repeating it is a
  // conflict, unlike the change-bound form, which answers with the existing workspace.
  ApiReply again = rig.create(WorkspaceRig::legacy("fix-1"));
  EXPECT_EQ(again, api_error(409, "workspace already exists"));
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / "notes.txt"));
  EXPECT_EQ(rig.log_length(), 1u);
}

TEST(WorkspaceCreate, ChangeBoundCreationLandsCreateChangeAndARetryAnswersTheSameEntry) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  // Set before the body is built, because the cone is part of what the owner signs.
  b.cone = {"src/"};
  ApiReply first = rig.create(rig.advanced(b));
  ASSERT_EQ(first.status, 200) << first.body;
  nlohmann::json one = parse_reply(first);
  EXPECT_EQ(one["created"], true);
  EXPECT_EQ(one["base_revision"], "11-" + rig.head);
  EXPECT_EQ(one["change_id"], "c1");
  EXPECT_EQ(one["owner"], "alice");
  EXPECT_EQ(one["idempotency_key"], "k-c1");
  EXPECT_EQ(one["operation"]["seq"], 0);
  // On a first landing the member is absent, not false.
  EXPECT_FALSE(one["operation"].contains("already_applied"));
  std::optional<ChangeRecord> change = rig.change("c1");
  ASSERT_TRUE(change);
  // The record binds the change to the full workspace name, owner and repository included; this
  // binding is what a later request is compared with.
  EXPECT_EQ(change->active_workspace, "team/site/fix-1");
  EXPECT_EQ(change->cone, std::vector<std::string>{"src/"});
  EXPECT_EQ(git_ok(rig.workspace_dir("fix-1").string(), {"rev-parse", "HEAD"}), rig.head);

  // Stands for work done between the two requests, which a second copy would lose.
  http::testing::write_file(rig.workspace_dir("fix-1") / "work.txt", "in progress");
  ApiReply second = rig.create(rig.advanced(b));
  ASSERT_EQ(second.status, 200) << second.body;
  nlohmann::json two = parse_reply(second);
  EXPECT_EQ(two["created"], false);
  EXPECT_EQ(two["reused"], true);
  EXPECT_FALSE(two.contains("copy_ms"));
  EXPECT_EQ(two["revision_id"], "11-" + rig.head);
  EXPECT_EQ(two["operation"]["already_applied"], true);
  // The retry points at the original entry, so both answers identify one operation and the log
  // stays at length 1.
  EXPECT_EQ(two["operation"]["seq"], one["operation"]["seq"]);
  EXPECT_EQ(two["operation"]["hash"], one["operation"]["hash"]);
  EXPECT_EQ(two["path"], one["path"]);
  EXPECT_TRUE(on_disk(rig.workspace_dir("fix-1") / "work.txt"));  // nothing copied again
  EXPECT_EQ(rig.log_length(), 1u);
}

TEST(WorkspaceCreate, AnEmptyConeSignedAsItsCanonicalBytesIsAccepted) {
  WorkspaceRig rig;
  ChangeBinding b = rig.binding();
  // The canonical bytes leave `cone` out when it is empty; those are the
  // bytes the decider checks the owner's signature over.
  ASSERT_EQ(WorkspaceRig::create_payload(b).find("cone"), std::string::npos);
  ApiReply reply = rig.create(rig.advanced(b));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The same values with an explicit empty cone are other bytes: the decider refuses the signature.
  ChangeBinding other = rig.binding("fix-2", "c2");
  std::string explicit_empty = WorkspaceRig::create_payload(other);
  // The payload ends with its closing brace, so inserting one character before the end adds the
  // member inside the object.
  explicit_empty.insert(explicit_empty.size() - 1, ",\"cone\":[]");
  ApiReply refused = rig.create(rig.advanced(other, explicit_empty));
  EXPECT_EQ(refused.status, 409) << refused.body;
  // The code is not workspace_state, so the comparison of values let the payload through and the
  // refusal came from the later check of the signature.
  EXPECT_EQ(parse_reply(refused)["code"], "unknown_key");
  // The refusal comes with the op, so the workspace directory prepared for it must not stay
  // behind.
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-2")));
}

TEST(WorkspaceCreate, OwnerAuthorizationIsHeldAgainstTheRequest) {
  WorkspaceRig rig;
  add_commit(rig.work, "other base");
  // Pushed to a branch of its own, so the base row names a real commit and fails for the mismatch
  // alone.
  const std::string other_base = rig.push("side");
  struct Case {
    std::string what;
    // Alters a copy that is used for the signed payload, while the request keeps its values. Each
    // row therefore makes the two differ in one field.
    std::function<void(ChangeBinding&)> change_payload;  // the signed values differ from the request
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"change", [](ChangeBinding& p) { p.change = "other"; }, 409, "workspace_state"},
      {"owner", [](ChangeBinding& p) { p.owner = "bob"; }, 409, "workspace_state"},
      {"workspace", [](ChangeBinding& p) { p.name = "elsewhere"; }, 409, "workspace_state"},
      {"base", [&](ChangeBinding& p) { p.base = other_base; }, 409, "workspace_state"},
      {"key", [](ChangeBinding& p) { p.key = "other"; }, 409, "workspace_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChangeBinding request = rig.binding();
    ChangeBinding signed_values = request;
    c.change_payload(signed_values);
    ApiReply reply = rig.create(rig.advanced(request, WorkspaceRig::create_payload(signed_values)));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    nlohmann::json body = parse_reply(reply);
    EXPECT_EQ(body["code"], c.code);
    // One text serves each of the five fields, so the answer does not say which of them differed.
    EXPECT_EQ(body["error"],
              "signed create payload does not match the requested owner, change, workspace, base and idempotency key");
  }
  // Signed on a channel other than the owner's, with a matching payload.
  ChangeBinding b = rig.binding();
  nlohmann::json body = rig.advanced(b);
  WorkspaceRig::seal(body, "bob", WorkspaceRig::create_payload(b), rig.alice);
  EXPECT_EQ(parse_reply(rig.create(body))["code"], "workspace_state");
  // No envelope, and a payload that is no CreateAuthorization.
  body.erase("payload_hex");
  // One missing field of the three is enough, and the answer names the whole set.
  ApiReply no_payload = rig.create(body);
  EXPECT_EQ(no_payload.status, 400);
  EXPECT_EQ(parse_reply(no_payload)["error"], "need payload_hex, key_id, signature_hex");
  // The envelope is complete this time, but its payload cannot be decoded, which gives
  // malformed_op and not the mismatch refusal.
  ApiReply not_json = rig.create(rig.advanced(b, "<>"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(parse_reply(not_json)["code"], "malformed_op");
  EXPECT_EQ(parse_reply(not_json)["error"], "decode failed: expected value at line 1 column 1");
  // Nothing was copied or recorded.
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-1")));
  EXPECT_EQ(rig.log_length(), 0u);
}

TEST(WorkspaceCreate, DurableStateConflictsAreRefusedBeforeAnythingIsCopied) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(rig.advanced(rig.binding("fix-1", "c1"))).status, 200);
  // The workspace name is new, but change c1 is already bound to fix-1.
  ChangeBinding same_change = rig.binding("fix-2", "c1");
  ChangeBinding same_key = rig.binding("fix-3", "c3");
  // Here workspace and change are both new, and the clash is the key that the binding for c1 used.
  // Any one of the three identities in use elsewhere is enough for a refusal.
  same_key.key = "k-c1";
  for (const ChangeBinding& b : {same_change, same_key}) {
    ApiReply reply = rig.create(rig.advanced(b));
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(parse_reply(reply)["error"],
              "the requested change, idempotency key or workspace already has a different durable state");
    EXPECT_FALSE(on_disk(rig.workspace_dir(b.name)));
  }
  // A different change for a workspace whose directory exists: reconciliation finds no such change.
  ApiReply reply = rig.create(rig.advanced(rig.binding("fix-1", "c9")));
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(parse_reply(reply)["error"], "workspace directory exists without the requested durable change binding");
}

TEST(WorkspaceCreate, ARefusedOpRemovesTheWorkspaceButKeepsTheTemplate) {
  WorkspaceRig rig;
  // The op of a change-bound creation carries no scope, so it is refused at landing, when the
  // template has already been built.
  rig.platform->cells.require_scope->store(true);
  ApiReply reply = rig.create(rig.advanced(rig.binding()));
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(parse_reply(reply)["code"], "scope_required");
  EXPECT_FALSE(on_disk(rig.workspace_dir("fix-1")));
  // The template belongs to the repository, not to the refused request, so a later creation can
  // fetch into it instead of cloning again.
  EXPECT_TRUE(on_disk(rig.template_dir() / ".git"));
  // Nothing blocks the name afterwards.
  rig.platform->cells.require_scope->store(false);
  // The same name, change and key succeed, so the refused attempt left neither a directory nor a
  // durable record behind.
  EXPECT_EQ(rig.create(rig.advanced(rig.binding())).status, 200);
}

TEST(WorkspaceCreate, ABaseReachableOnlyFromAProposalRefChecksOut) {
  WorkspaceRig rig;
  ASSERT_EQ(rig.create(WorkspaceRig::legacy("first")).status, 200);  // the template exists already
  add_commit(rig.work, "proposal");
  // The commit is pushed to a ref outside refs/heads. A clone's default refspec covers branches,
  // so an ordinary fetch into the existing template would not bring this commit in.
  const std::string proposal = rig.push_to("refs/for/main/topic");
  ChangeBinding b = rig.binding();
  b.base = proposal;
  ApiReply reply = rig.create(rig.advanced(b));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(git_ok(rig.workspace_dir("fix-1").string(), {"rev-parse", "HEAD"}), proposal);
}

TEST(WorkspaceCreate, ConcurrentCreationsInOneRepositoryEachGetTheirOwnBase) {
  WorkspaceRig rig;
  // Six different bases: the original head for w0, then the tip of b0 for w1, up to b4 for w5.
  std::vector<std::string> bases = {rig.head};
  for (int i = 0; i < 5; ++i) {
    add_commit(rig.work, "base " + std::to_string(i));
    bases.push_back(rig.push("b" + std::to_string(i)));
  }
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<ApiReply> replies(bases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bases.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The references
    // stay valid because the threads are joined inside this scope.
    threads.emplace_back([&, i] {
      ChangeBinding b = rig.binding("w" + std::to_string(i), "c" + std::to_string(i));
      b.base = bases[i];
      replies[i] = rig.create(rig.advanced(b));
    });
  }
  // Joined before any reply is read, and before an ASSERT can return early: destroying a thread
  // that is still joinable ends the process.
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < bases.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    // The creations share one template, so two of them mixing there would show up as a workspace
    // on another's base, or as a dirty status when files and index disagree.
    EXPECT_EQ(git_ok(rig.workspace_dir("w" + std::to_string(i)).string(), {"rev-parse", "HEAD"}), bases[i]);
    EXPECT_EQ(git_ok(rig.workspace_dir("w" + std::to_string(i)).string(), {"status", "--porcelain"}), "");
  }
}

TEST(WorkspaceCreate, ALinkOnTheWayToTheWorkspaceIsNotFollowedOutOfTheRoot) {
  WorkspaceRig rig;
  const fs::path outside = rig.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(fs::path(rig.root) / ".orvel");
  // The link stands exactly where the node keeps its workspaces, so following it would put the
  // clone outside the root.
  fs::create_directory_symlink(outside, fs::path(rig.root) / ".orvel" / "workspaces");
  ApiReply reply = rig.create(WorkspaceRig::legacy("fix-1"));
  EXPECT_EQ(reply.status, 500) << reply.body;
  // The status alone would not show a partial copy, so the link's target is checked as well.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(rig.log_length(), 0u);
}

}  // namespace
}  // namespace orvel::testing

namespace orvel::testing {
namespace {

// A creation whose op the log cannot write or make durable is the node's
// trouble, answered as any op the disk refuses; its retry is never told the
// name is taken by that op, which the view may hold though it never landed.
TEST(WorkspaceCreateOnAFailedLog, IsAnswered503WithRetryAfterAndSoIsItsRetry) {
  struct Case {
    const char* label;
    FsOp fault;
    // Chooses between a signed change-bound body and a legacy one; the expected answers are the
    // same for both.
    bool advanced;
  };
  const Case cases[] = {
      {"legacy, write fails", FsOp::Write, false},
      {"legacy, sync fails", FsOp::Fdatasync, false},
      {"change-bound, write fails", FsOp::Write, true},
      {"change-bound, sync fails", FsOp::Fdatasync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the rig, which goes on using it, so that it is destroyed after the rig. Each
    // case needs a new pair, because the writer does not resume after a failure.
    FaultFileSystem log_fs;
    WorkspaceRig rig(log_fs);
    const nlohmann::json body = c.advanced ? rig.advanced(rig.binding()) : WorkspaceRig::legacy("fix-1");
    // Armed before the first creation, so nothing has landed in this log when the fault strikes.
    log_fs.fail(c.fault, 1, ENOSPC);

    ApiReply refused = rig.create(body);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.retry_after_secs, std::optional<uint64_t>(30));
    nlohmann::json answer = parse_reply(refused);
    EXPECT_EQ(answer["code"], "unclassified");
    EXPECT_EQ(answer["error"], kStorageFullText);
    EXPECT_EQ(answer["next"], kWriterFailureHint);
    // The op failed after the workspace was asked for, so the directory has to be gone again.
    EXPECT_FALSE(on_disk(rig.workspace_dir("fix-1")));

    // The second body repeats the name without a change or key. Neither may get the 409 for a
    // taken name, nor a 200 as a reused workspace.
    for (const nlohmann::json& again : {body, WorkspaceRig::legacy("fix-1")}) {
      ApiReply retried = rig.create(again);
      EXPECT_EQ(retried.status, 503) << retried.body;
      EXPECT_EQ(retried.retry_after_secs, std::optional<uint64_t>(30));
      // The first answer named the full disk; from then on the reason is the stopped writer, with
      // the same retry delay.
      EXPECT_EQ(parse_reply(retried)["error"], kWriterStoppedText);
    }
    // With a limit of 5 and no landed workspace the quota cannot be the cause. The allowance check
    // reports the stopped writer itself, before a creation is tried.
    std::optional<ApiReply> allowance =
        check_workspace_allowance(*rig.platform, rig.request("builder", 5), WorkspaceRig::legacy("fix-2").dump());
    ASSERT_TRUE(allowance);
    EXPECT_EQ(allowance->status, 503);
  }
}

}  // namespace
}  // namespace orvel::testing
