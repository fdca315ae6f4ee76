// A workspace creation cut by a kill costs at most that creation: the real
// node is killed (SIGKILL; the git and cp it runs die with it) at several
// moments of the first creation over a repository of a few thousand files —
// while the template clones, while the template's first checkout holds git's
// index.lock, while the copy is made, and once the op has landed but before
// the copy is in place — and started again. Afterwards a creation of a new
// name and the cut request, sent again, both succeed, and the workspaces on
// disk are exactly those of the view, each at the view's commit, with no
// staging copy, staging clone or git lock file left.
//
// An archive cut by a kill is settled from the log at the next start: killed
// just after the workspace's move into the archive, at the log's write of the
// ArchiveChange or at its sync, the node is started again; the view and the
// disk agree, another writer's creation of that name does not take the
// change's workspace, and the owner's archive, sent again, archives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/signed_payloads.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::ProgramResult;
using http::testing::RunningProgram;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;

const std::string kBuilderAuth = "Basic " + base64_encode("builder:tok-builder");
const std::string kOtherWriterAuth = "Basic " + base64_encode("other:tok-other");
constexpr int kFixtureFiles = 2000;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether any `*.lock` lies under a git directory outside its objects.
bool holds_git_lock_file(const fs::path& git_dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(git_dir, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == "objects") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().ends_with(".lock")) return true;
  }
  return false;
}

// The moment a creation is cut at: a state on disk the test waits for, or a
// step at which the node stops itself.
struct CutMoment {
  const char* name;
  const char* crash_point;  // "" for a kill from the test
  std::function<bool(const fs::path& root, const std::string& repo)> reached;
  bool shows_index_lock;  // the moment is git's checkout holding index.lock in the template
};

class WorkspaceKillNode : public ::testing::Test {
 protected:
  WorkspaceKillNode() : alice(9) {}

  void SetUp() override {
    root = dir.file("repos");
    write_file(dir.file("keys"), "alice " + alice.public_hex() + "\n");
    write_file(dir.file("auth"), "builder:tok-builder\nother:tok-other\n");
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    // One commit of kFixtureFiles small files, made by one fast-import.
    std::string stream = "commit refs/heads/main\ncommitter T <t@example.invalid> 0 +0000\ndata 4\nmany\n";
    for (int i = 0; i < kFixtureFiles; ++i) {
      const std::string text = "file " + std::to_string(i) + "\n";
      stream += "M 100644 inline d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt\ndata " +
                std::to_string(text.size()) + "\n" + text;
    }
    RunningProgram importer({"git", "-C", work, "fast-import", "--quiet"});
    ASSERT_TRUE(importer.write_stdin(stream));
    ProgramResult imported = importer.wait();
    ASSERT_EQ(imported.status, 0) << imported.err;
    head = git_out(work, {"rev-parse", "refs/heads/main"});
  }

  void start(const std::string& crash_at = "") {
    node.reset();
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth")};
    for (const std::string& repo : repos) args.insert(args.end(), {"--create", repo + ".git"});
    if (!crash_at.empty()) ::setenv("ORVEL_CRASH_POINT", crash_at.c_str(), 1);
    node = std::make_unique<ServingNode>(args, dir.path());
    ::unsetenv("ORVEL_CRASH_POINT");
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(node->port()); }

  // Pushes the work tree's main to `repo`'s default branch through the node.
  void push_main_to(const std::string& repo) {
    const std::string branch = git_out(root + "/" + repo + ".git", {"symbolic-ref", "HEAD"});
    ProgramResult pushed = git(work, {"-c", "http.extraHeader=Authorization: " + kBuilderAuth, "push", "-q",
                                      base() + "/" + repo + ".git", "main:" + branch});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }

  HttpReply post(const std::string& path, const std::string& body, const std::string& auth = kBuilderAuth) {
    return testing::http_request(node->port(), "POST", path, {{"Authorization", auth}}, body);
  }

  // The owner-signed request for `repo`/`name` at the fixture's commit: sent
  // again, it answers the workspace that landed, if one did.
  std::string bound_request(const std::string& repo, const std::string& name) {
    const std::string change = repo.substr(repo.find('/') + 1) + "-" + name;
    CreateAuthorization a{1, change, "alice", repo + "/" + name, *parse_git_oid(head), "key-" + change, {}};
    const std::string payload = encode_create_authorization(a);
    Witness w = alice.sign("alice", payload);
    return nlohmann::json{{"repo", repo},         {"name", name},
                          {"base", head},         {"owner", "alice"},
                          {"change", change},     {"idempotency_key", "key-" + change},
                          {"channel", "alice"},   {"payload_hex", hex_lower(payload)},
                          {"key_id", w.key_id},   {"signature_hex", hex_lower(w.signature)}}
        .dump();
  }

  // The owner-signed archive of the change bound_request(repo, name) made.
  std::string archive_request(const std::string& repo, const std::string& name) {
    const std::string change = repo.substr(repo.find('/') + 1) + "-" + name;
    ArchiveAuthorization a{1, change, repo + "/" + name, *parse_git_oid(head)};
    const std::string payload = encode_archive_authorization(a);
    Witness w = alice.sign("alice", payload);
    return nlohmann::json{{"repo", repo},
                          {"name", name},
                          {"change", change},
                          {"idempotency_key", "key-" + change},
                          {"channel", "alice"},
                          {"payload_hex", hex_lower(payload)},
                          {"key_id", w.key_id},
                          {"signature_hex", hex_lower(w.signature)}}
        .dump();
  }

  // The view document.
  nlohmann::json view_document() {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {{"Authorization", kBuilderAuth}}, "");
    EXPECT_EQ(view.status, 200) << view.body;
    return nlohmann::json::parse(view.body, nullptr, false);
  }

  // The view's workspaces of `repo`, name -> head.
  std::map<std::string, std::string> viewed(const std::string& repo) {
    HttpReply view = testing::http_request(node->port(), "GET", "/api/view", {{"Authorization", kBuilderAuth}}, "");
    EXPECT_EQ(view.status, 200) << view.body;
    std::map<std::string, std::string> out;
    nlohmann::json body = nlohmann::json::parse(view.body, nullptr, false);
    if (!body.is_object() || !body.contains("workspaces")) return out;
    for (const auto& [name, value] : body["workspaces"].items()) {
      if (name.rfind(repo + "/", 0) == 0) out[name.substr(repo.size() + 1)] = value.dump();
    }
    return out;
  }

  ScratchDir dir;
  Signer alice;
  std::string root;
  std::string work;
  std::string head;
  std::vector<std::string> repos;
  std::unique_ptr<ServingNode> node;
};

TEST_F(WorkspaceKillNode, AKillCostsAtMostTheCreationItCut) {
  const std::vector<CutMoment> moments = {
      {"clone", "",
       [](const fs::path& r, const std::string& repo) {
         const fs::path owner = r / ".orvel" / "checkouts" / "team";
         return present(owner / ("." + repo + ".clone")) || present(owner / repo);
       },
       false},
      {"first checkout", "",
       [](const fs::path& r, const std::string& repo) {
         return present(r / ".orvel" / "checkouts" / "team" / repo / ".git" / "index.lock");
       },
       true},
      {"copy", "",
       [](const fs::path& r, const std::string& repo) {
         return present(r / ".orvel" / "workspaces" / "team" / repo / ".cut.new" / ".git") ||
                present(r / ".orvel" / "workspaces" / "team" / repo / ".cut.new" / "d0");
       },
       false},
      {"op landed, copy not in place", "workspace-recorded", nullptr, false},
  };
  for (size_t i = 0; i < moments.size(); ++i) repos.push_back("team/r" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::string& repo : repos) ASSERT_NO_FATAL_FAILURE(push_main_to(repo));

  for (size_t i = 0; i < moments.size(); ++i) {
    const CutMoment& m = moments[i];
    SCOPED_TRACE(m.name);
    const std::string repo = repos[i];
    const std::string short_name = repo.substr(repo.find('/') + 1);
    const fs::path workspaces = fs::path(root) / ".orvel" / "workspaces" / repo;
    const fs::path checkouts = fs::path(root) / ".orvel" / "checkouts" / "team";
    if (*m.crash_point) {
      ASSERT_NO_FATAL_FAILURE(start(m.crash_point));
    }

    // The creation, cut at the moment.
    const std::string cut = bound_request(repo, "cut");
    std::atomic<bool> answered{false};
    HttpReply cut_reply;
    std::thread client([&] {
      cut_reply = post("/api/workspace", cut);
      answered = true;
    });
    if (m.reached) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!m.reached(root, short_name) && !answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ASSERT_FALSE(answered) << "the creation ended before the moment was seen: " << cut_reply.status << " "
                             << cut_reply.body;
      ::kill(node->pid(), SIGKILL);
    }
    ASSERT_TRUE(node->wait_exit(30s));
    client.join();
    EXPECT_EQ(cut_reply.status, 0) << cut_reply.body;  // no answer reached the client
    // The lock was seen before the kill; on a busy machine git may let it go
    // before the kill lands. The lock is then put back as a killed git leaves
    // it, so that the recovery below always meets it.
    if (m.shows_index_lock && !present(checkouts / short_name / ".git" / "index.lock")) {
      std::printf("%s: git let its index.lock go before the kill landed; the test leaves one\n", m.name);
      if (present(checkouts / short_name / ".git")) write_file((checkouts / short_name / ".git" / "index.lock").string(), "");
    }

    // Started again: a new name and the cut request both succeed.
    ASSERT_NO_FATAL_FAILURE(start());
    HttpReply fresh = post("/api/workspace", nlohmann::json{{"repo", repo}, {"name", "fresh"}}.dump());
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    HttpReply again = post("/api/workspace", cut);
    ASSERT_EQ(again.status, 200) << again.body;
    nlohmann::json again_body = nlohmann::json::parse(again.body);
    EXPECT_EQ(again_body["head"], head);
    EXPECT_EQ(again_body["path"], (workspaces / "cut").string());

    // The view and the disk agree, and nothing half-made is left.
    std::map<std::string, std::string> in_view = viewed(repo);
    std::set<std::string> view_names;
    for (const auto& [name, value] : in_view) view_names.insert(name);
    std::set<std::string> disk_names;
    for (const auto& entry : fs::directory_iterator(workspaces)) {
      const std::string name = entry.path().filename().string();
      disk_names.insert(name);
      EXPECT_EQ(git_out(entry.path().string(), {"rev-parse", "HEAD"}), head) << name;
      EXPECT_EQ(git_out(entry.path().string(), {"status", "--porcelain"}), "") << name;
      EXPECT_FALSE(holds_git_lock_file(entry.path() / ".git")) << name;
    }
    EXPECT_EQ(view_names, (std::set<std::string>{"cut", "fresh"}));
    EXPECT_EQ(disk_names, view_names);
    EXPECT_FALSE(present(checkouts / ("." + short_name + ".clone")));
    EXPECT_FALSE(holds_git_lock_file(checkouts / short_name / ".git"));
  }
}

// Killed at each step between an archive's move and its durable record, the
// node is started again: where the ArchiveChange did not reach the log the
// start moves the workspace back and says so, where it did the archive
// stands; either way the view and the disk agree, no other writer's creation
// takes the change's workspace, and the owner's archive sent again is
// answered 200 with the workspace archived.
TEST_F(WorkspaceKillNode, ACutArchiveIsSettledFromTheLogAtTheNextStart) {
  struct ArchiveCut {
    const char* crash_point;
    bool recorded;  // the ArchiveChange reached the log's file before the kill
  };
  const std::vector<ArchiveCut> cuts = {
      {"workspace-archive-moved", false},
      {"log-write", false},
      {"log-sync", true},
  };
  const std::string repo = "team/site";
  repos.push_back(repo);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(push_main_to(repo));

  for (size_t i = 0; i < cuts.size(); ++i) {
    const ArchiveCut& cut = cuts[i];
    SCOPED_TRACE(cut.crash_point);
    const std::string name = "h" + std::to_string(i);
    const std::string workspace = repo + "/" + name;
    const std::string change = "site-" + name;
    const fs::path active = fs::path(root) / ".orvel" / "workspaces" / repo / name;
    const fs::path archived = fs::path(root) / ".orvel" / "archive" / "workspaces" / repo / name /
                              digest_text(blake3_content_hash(change));
    ASSERT_NO_FATAL_FAILURE(start());
    HttpReply created = post("/api/workspace", bound_request(repo, name));
    ASSERT_EQ(created.status, 200) << created.body;

    // The archive, cut at the step.
    ASSERT_NO_FATAL_FAILURE(start(cut.crash_point));
    HttpReply cut_reply = post("/api/workspace/archive", archive_request(repo, name));
    EXPECT_EQ(cut_reply.status, 0) << cut_reply.body;  // no answer reached the client
    ASSERT_TRUE(node->wait_exit(30s));
    EXPECT_TRUE(fs::is_directory(archived / ".git"));
    EXPECT_FALSE(present(active));

    // Started again: the start settles the archive from the log, and says so
    // when it moves the workspace back.
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string moved_back = "workspaces: the archive of " + workspace + " (change " + change +
                                   ") was cut by a stop before the log recorded it; " + archived.string() +
                                   " is moved back to " + active.string() +
                                   ", and the change keeps its workspace until its owner archives it again\n";
    EXPECT_EQ(node->err().find(moved_back) != std::string::npos, !cut.recorded) << node->err();
    nlohmann::json view = view_document();
    EXPECT_EQ(view["workspaces"].contains(workspace), !cut.recorded);
    EXPECT_EQ(view["changes"][change]["active_workspace"],
              cut.recorded ? nlohmann::json(nullptr) : nlohmann::json(workspace));
    EXPECT_EQ(present(active), !cut.recorded);
    EXPECT_EQ(present(archived), cut.recorded);
    if (!cut.recorded) {
      EXPECT_EQ(git_out(active.string(), {"rev-parse", "HEAD"}), head);
      // Another writer's creation of that name is refused as it is without
      // the kill, and the change keeps its workspace.
      HttpReply taken = post("/api/workspace", nlohmann::json{{"repo", repo}, {"name", name}}.dump(), kOtherWriterAuth);
      EXPECT_EQ(taken.status, 409) << taken.body;
      EXPECT_EQ(taken.body, R"({"error":"workspace already exists"})");
      EXPECT_EQ(view_document()["changes"][change]["active_workspace"], workspace);
    }

    // The owner's archive, sent again, archives it.
    HttpReply again = post("/api/workspace/archive", archive_request(repo, name));
    ASSERT_EQ(again.status, 200) << again.body;
    nlohmann::json again_body = nlohmann::json::parse(again.body);
    EXPECT_EQ(again_body["already_archived"], cut.recorded);
    EXPECT_EQ(again_body["archived_path"], archived.string());
    EXPECT_EQ(again_body["workspace"], workspace);
    view = view_document();
    EXPECT_FALSE(view["workspaces"].contains(workspace));
    EXPECT_EQ(view["changes"][change]["active_workspace"], nullptr);
    EXPECT_FALSE(present(active));
    EXPECT_EQ(git_out(archived.string(), {"rev-parse", "HEAD"}), head);
  }
}

}  // namespace
}  // namespace orvel
