// Workspaces through the real orvel-node on loopback: creation in both forms,
// retries, the allowance, archive and its rollback, and concurrent creations,
// with real git clients pushing through the node.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "view/signed_payloads.h"

namespace orvel {
namespace {

using http::testing::ProgramResult;
using http::testing::run_program;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;
namespace fs = std::filesystem;

using testing::git;
using testing::git_out;

// Drives a node process over HTTP and compares what it answers with what it leaves on disk. A test
// builds a WorkspaceNode, which writes the key and user files and starts the node, and then pushes
// with a git client to obtain a commit id. That id is what a new workspace is expected to check
// out, and it goes into the signed bodies as base or revision. The bodies are posted to the
// workspace endpoints, and the results are looked up below the same root directory. The root
// outlives the node, so start() can serve it again with other flags.
const std::string kAuth = "Basic " + base64_encode("builder:tok-builder");
const std::string kOtherAuth = "Basic " + base64_encode("other:tok-other");

// A platform node over a fresh root with team/site.git, the owner key of
// "alice" trusted, and two users; a work tree that pushes through the node.
class WorkspaceNode {
 public:
  // The key and auth files have to be written before start(), which passes their paths to the
  // node. The work tree is a separate repository that meets the node only through push().
  explicit WorkspaceNode(std::vector<std::string> extra = {}) : alice(9) {
    root = dir.file("repos");
    write_file(dir.file("keys"), "alice " + alice.public_hex() + "\n");
    write_file(dir.file("auth"), "builder:tok-builder\nother:tok-other\n");
    start(std::move(extra));
    work = dir.file("work");
    EXPECT_EQ(git("", {"init", "-q", work}).status, 0);
  }

  void start(std::vector<std::string> extra) {
    // Destroys the old node before the new one is constructed. Otherwise make_unique would bring
    // up a second node on the same root while the first was still held.
    node.reset();
    std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                                     "--create", "team/site.git"};
    // Extra flags follow the fixed ones, so a test can add a limit or a second --create without
    // repeating the rest.
    args.insert(args.end(), extra.begin(), extra.end());
    node = std::make_unique<ServingNode>(args, dir.path());
    // A fatal assertion returns from start() only. The caller carries on, so the node's error
    // output is printed here, where the cause is known.
    ASSERT_NE(node->port(), 0) << node->err();
  }

  // Built anew on each call, because a restart through start() replaces the node and its port may
  // differ.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(node->port()); }

  // A new commit on the work tree pushed through the node to `ref` (by
  // default the branch the repository's HEAD names).
  std::string push(const std::string& text, std::string ref = "") {
    // symbolic-ref reads the name HEAD points to even when that branch has no commit yet, so this
    // also works for the first push into an empty repository.
    if (ref.empty()) ref = git_out(root + "/team/site.git", {"symbolic-ref", "HEAD"});
    write_file(work + "/file.txt", text);
    git_out(work, {"add", "-A"});
    // The text is both the file content and the message. Successive calls need different texts,
    // since git refuses a commit that changes nothing and HEAD would then stay at the previous
    // commit.
    git_out(work, {"commit", "-q", "-m", text});
    // The credentials are given with -c for this one command, so they are not stored in the work
    // tree's configuration.
    ProgramResult pushed = git(work, {"-c", "http.extraHeader=Authorization: " + kAuth, "push", "-q",
                                      base() + "/team/site.git", "HEAD:" + ref});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    return git_out(work, {"rev-parse", "HEAD"});
  }

  HttpReply post(const std::string& path, const std::string& body, const std::string& auth = kAuth) {
    return testing::http_request(node->port(), "POST", path, {{"Authorization", auth}}, body);
  }

  // Whether this build's dispatcher hands the workspace endpoints on.
  bool routed() {
    // An empty object names no repository or workspace, so the probe has nothing to create. The
    // status alone would not settle it: a routed endpoint also answers 404 for an unknown
    // repository, hence the check of the text.
    HttpReply probe = post("/api/workspace", "{}");
    return !(probe.status == 404 && probe.body.find("no such endpoint") != std::string::npos);
  }

  // Builds the owner-signed form of a creation. The idempotency key is derived from the change, so
  // "c1" gives "key-c1" in both the payload and the JSON, and calls with the same arguments
  // describe the same request. base_commit must be a valid commit id, because the parsed result is
  // dereferenced directly.
  nlohmann::json advanced(const std::string& name, const std::string& change, const std::string& base_commit) {
    CreateAuthorization a{1, change, "alice", "team/site/" + name, *parse_git_oid(base_commit), "key-" + change, {}};
    const std::string payload = encode_create_authorization(a);
    // The signature covers the encoded payload, and those same bytes are sent as payload_hex. The
    // JSON fields around them repeat values such as name, base and change, so the two have to be
    // kept in step.
    Witness w = alice.sign("alice", payload);
    return {{"repo", "team/site"},      {"name", name},
            {"base", base_commit},      {"owner", "alice"},
            {"change", change},         {"idempotency_key", "key-" + change},
            {"channel", "alice"},       {"payload_hex", hex_lower(payload)},
            {"key_id", w.key_id},       {"signature_hex", hex_lower(w.signature)}};
  }

  // Unlike a creation, the JSON here has no field for the commit: the revision travels only inside
  // the signed payload. The change must be the one the workspace was created with for the archive
  // to be accepted.
  nlohmann::json archive_body(const std::string& name, const std::string& change, const std::string& revision) {
    ArchiveAuthorization a{1, change, "team/site/" + name, *parse_git_oid(revision)};
    const std::string payload = encode_archive_authorization(a);
    Witness w = alice.sign("alice", payload);
    return {{"repo", "team/site"}, {"name", name},     {"change", change},
            {"idempotency_key", "key-" + change},       {"channel", "alice"},
            {"payload_hex", hex_lower(payload)},        {"key_id", w.key_id},
            {"signature_hex", hex_lower(w.signature)}};
  }

  // Covers team/site only: "w1" gives <root>/.orvel/workspaces/team/site/w1. A test that uses
  // another repository has to build its own path.
  std::string workspace_dir(const std::string& name) const { return root + "/.orvel/workspaces/team/site/" + name; }

  ScratchDir dir;
  Signer alice;
  std::string root;
  std::string work;
  // Declared last so that it is destroyed first: members go in reverse order, and the node must be
  // gone before `dir`, which holds its root and its files.
  std::unique_ptr<ServingNode> node;
};

// A macro and not a method, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave the helper and let the test body run on.
#define SKIP_UNLESS_ROUTED(n)                                                                 \
  if (!(n).routed()) GTEST_SKIP() << "the API dispatcher of this build does not route workspaces"

TEST(WorkspaceNode, PlainWorkspaceIsAtThePushedHeadAndPushesBackThroughTheNode) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  const std::string head = n.push("one");
  // The plain form gives no base commit, so the node has to choose it. The expected choice is the
  // tip of the branch that the repository's HEAD names, which is where push() put the commit.
  HttpReply reply = n.post("/api/workspace", R"({"repo":"team/site","name":"w1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["head"], head);
  EXPECT_EQ(body["path"], n.workspace_dir("w1"));
  const std::string ws = n.workspace_dir("w1");
  EXPECT_EQ(git_out(ws, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git_out(ws, {"remote", "get-url", "origin"}), n.base() + "/team/site.git");
  // origin is the node: a commit made in the workspace lands through it.
  write_file(ws + "/new.txt", "from the workspace");
  git_out(ws, {"add", "-A"});
  git_out(ws, {"commit", "-q", "-m", "from the workspace"});
  ProgramResult pushed =
      git(ws, {"-c", "http.extraHeader=Authorization: " + kAuth, "push", "-q", "origin", "HEAD:refs/heads/from-ws"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // Reads the served repository directly on disk, so the check does not rest on the client's
  // report that the push succeeded.
  EXPECT_EQ(git_out(n.root + "/team/site.git", {"rev-parse", "refs/heads/from-ws"}),
            git_out(ws, {"rev-parse", "HEAD"}));

  // The error table, as a client reads it.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The last row depends on w1 having been made above. Bodies are compared whole, so a change of
  // wording in any of these errors breaks the test.
  const std::vector<Case> cases = {
      {"{", 400, R"({"error":"bad json: EOF while parsing an object at line 1 column 1"})"},
      {R"({"repo":"team/site/x","name":"w"})", 400, R"({"error":"repo must be owner/repo"})"},
      {R"({"repo":"team/site","name":".w"})", 400, R"({"error":"bad repo or workspace name"})"},
      {R"({"repo":"team/none","name":"w"})", 404, R"({"error":"no such repo"})"},
      {R"({"repo":"team/site","name":"w1"})", 409, R"({"error":"workspace already exists"})"},
  };
  for (const Case& c : cases) {
    HttpReply r = n.post("/api/workspace", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

TEST(WorkspaceNode, OwnerSignedCreationRetriesAndArchives) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  const std::string head = n.push("one");
  // Kept as one string so that the retry below sends exactly the same bytes, signature included.
  const std::string request = n.advanced("fix-1", "c1", head).dump();
  HttpReply first = n.post("/api/workspace", request);
  ASSERT_EQ(first.status, 200) << first.body;
  nlohmann::json one = nlohmann::json::parse(first.body);
  EXPECT_EQ(one["created"], true);
  EXPECT_EQ(git_out(n.workspace_dir("fix-1"), {"rev-parse", "HEAD"}), head);

  // The same request again: the same workspace and the same landed entry.
  HttpReply again = n.post("/api/workspace", request);
  ASSERT_EQ(again.status, 200) << again.body;
  nlohmann::json two = nlohmann::json::parse(again.body);
  EXPECT_EQ(two["reused"], true);
  // An equal sequence number and hash show that the retry was answered from the entry already
  // landed and did not append a second one.
  EXPECT_EQ(two["operation"]["seq"], one["operation"]["seq"]);
  EXPECT_EQ(two["operation"]["hash"], one["operation"]["hash"]);
  // Another change for the same workspace: refused with its text.
  HttpReply different = n.post("/api/workspace", n.advanced("fix-1", "c2", head).dump());
  EXPECT_EQ(different.status, 409);
  nlohmann::json refusal = nlohmann::json::parse(different.body);
  EXPECT_EQ(refusal["code"], "workspace_state");
  EXPECT_EQ(refusal["error"], "workspace directory exists without the requested durable change binding");

  HttpReply archived = n.post("/api/workspace/archive", n.archive_body("fix-1", "c1", head).dump());
  ASSERT_EQ(archived.status, 200) << archived.body;
  nlohmann::json a = nlohmann::json::parse(archived.body);
  EXPECT_EQ(a["already_archived"], false);
  // Archiving moves the workspace and does not delete it: the live path is gone while the
  // repository is found at archived_path.
  EXPECT_FALSE(fs::exists(n.workspace_dir("fix-1")));
  EXPECT_TRUE(fs::exists(a["archived_path"].get<std::string>() + "/.git"));

  // The name is free once the archive landed: another writer takes it, and
  // the owner's retry of the archive is still answered as archived.
  HttpReply taken = n.post("/api/workspace", R"({"repo":"team/site","name":"fix-1"})", kOtherAuth);
  ASSERT_EQ(taken.status, 200) << taken.body;
  HttpReply retried = n.post("/api/workspace/archive", n.archive_body("fix-1", "c1", head).dump());
  ASSERT_EQ(retried.status, 200) << retried.body;
  nlohmann::json r = nlohmann::json::parse(retried.body);
  EXPECT_EQ(r["already_archived"], true);
  EXPECT_EQ(r["archived_path"], a["archived_path"]);
  EXPECT_EQ(r["operation"]["seq"], a["operation"]["seq"]);
  // The other user's new fix-1 must still be in place. A retry that acted on the name alone would
  // have moved this unrelated workspace away.
  EXPECT_TRUE(fs::exists(n.workspace_dir("fix-1") + "/.git"));
}

// A workspace name of up to 250 bytes is made in both forms; one byte more is
// refused before anything is made, with no path of the node's disk.
TEST(WorkspaceNode, NamesUpToTheLimitAreMadeAndLongerOnesRefused) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  const std::string head = n.push("one");
  // Two different names of the same length, so that the plain and the signed form can both be made
  // at the limit without a clash.
  const std::string plain(250, 'p');
  const std::string bound(250, 'b');
  HttpReply made = n.post("/api/workspace", nlohmann::json{{"repo", "team/site"}, {"name", plain}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(git_out(n.workspace_dir(plain), {"rev-parse", "HEAD"}), head);
  made = n.post("/api/workspace", n.advanced(bound, "c1", head).dump());
  ASSERT_EQ(made.status, 200) << made.body;
  HttpReply archived = n.post("/api/workspace/archive", n.archive_body(bound, "c1", head).dump());
  ASSERT_EQ(archived.status, 200) << archived.body;

  const std::string longer(251, 'x');
  const std::string refused = R"({"error":"workspace name is longer than 250 bytes"})";
  HttpReply r = n.post("/api/workspace", nlohmann::json{{"repo", "team/site"}, {"name", longer}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
  r = n.post("/api/workspace", n.advanced(longer, "c2", head).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
  // A name of 251 bytes would still fit the 255-byte file name limit usual on Linux, while 300
  // would not. The same answer to both shows that the length check decides and not an error from
  // the disk.
  r = n.post("/api/workspace", nlohmann::json{{"repo", "team/site"}, {"name", std::string(300, 'y')}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, refused);
  r = n.post("/api/workspace/archive", n.archive_body(longer, "c2", head).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "workspace name is longer than 250 bytes");
  EXPECT_EQ(r.body.find(n.root), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(n.root + "/.orvel/workspaces/team/site")) names.push_back(e.path().filename());
  // Only the plain workspace is left: the bound one was archived, and the refused names left no
  // directory behind.
  EXPECT_EQ(names, std::vector<std::string>{plain});
}

// A fault of the node's disk below a workspace is answered without a path of
// that disk.
TEST(WorkspaceNode, ADiskFaultNamesNoPathToTheClient) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  n.push("one");
  // A directory the node cannot examine (a file where a directory should be).
  fs::remove_all(n.root + "/.orvel/workspaces/team");
  fs::create_directories(n.root + "/.orvel/workspaces");
  write_file(n.root + "/.orvel/workspaces/team", "in the way");
  HttpReply r = n.post("/api/workspace", R"({"repo":"team/site","name":"w"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find(n.root), std::string::npos) << r.body;
  // Checked besides the root because a message could name the path relative to it.
  EXPECT_EQ(r.body.find(".orvel"), std::string::npos) << r.body;
}

TEST(WorkspaceNode, ARefusedArchiveMovesTheWorkspaceBack) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  const std::string head = n.push("one");
  // The workspace is made before the restart, so that the archive is the request that meets
  // --require-scope.
  ASSERT_EQ(n.post("/api/workspace", n.advanced("fix-1", "c1", head).dump()).status, 200);
  // The same root served again by a node that refuses unscoped ops.
  n.start({"--require-scope"});
  HttpReply reply = n.post("/api/workspace/archive", n.archive_body("fix-1", "c1", head).dump());
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["code"], "scope_required");
  EXPECT_EQ(git_out(n.workspace_dir("fix-1"), {"rev-parse", "HEAD"}), head);
}

TEST(WorkspaceNode, TheAllowanceRefusesTheQuotaPlusFirstWorkspace) {
  WorkspaceNode n({"--quota-workspaces", "2"});
  SKIP_UNLESS_ROUTED(n);
  n.push("one");
  ASSERT_EQ(n.post("/api/workspace", R"({"repo":"team/site","name":"a"})").status, 200);
  ASSERT_EQ(n.post("/api/workspace", R"({"repo":"team/site","name":"b"})").status, 200);
  HttpReply third = n.post("/api/workspace", R"({"repo":"team/site","name":"c"})");
  EXPECT_EQ(third.status, 403);
  nlohmann::json body = nlohmann::json::parse(third.body);
  EXPECT_EQ(body["code"], "quota_exceeded");
  EXPECT_EQ(body["expected"], "at most 2 workspaces");
  EXPECT_EQ(body["actual"], "2 workspaces");
  EXPECT_FALSE(fs::exists(n.workspace_dir("c")));
  // Another user has an allowance of their own.
  EXPECT_EQ(n.post("/api/workspace", R"({"repo":"team/site","name":"c"})", kOtherAuth).status, 200);
}

// Creations sent at once, over two repositories, against a quota of 2: each
// is counted as it lands, so exactly two are made and every other is refused
// with the count that includes them, on disk as in the view.
TEST(WorkspaceNode, ParallelCreationsCannotPassTheQuota) {
  WorkspaceNode n({"--quota-workspaces", "2", "--create", "team/other.git"});
  SKIP_UNLESS_ROUTED(n);
  n.push("one");
  // push() is tied to team/site, so the second repository is filled by hand with the commit that
  // push("one") just made. Two repositories matter because a count guarded per repository could
  // let more than two through.
  git_out(n.work, {"-c", "http.extraHeader=Authorization: " + kAuth, "push", "-q", n.base() + "/team/other.git",
                   "HEAD:" + git_out(n.root + "/team/other.git", {"symbolic-ref", "HEAD"})});
  const std::vector<std::string> repos = {"team/site", "team/other"};
  constexpr int kRequests = 8;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed
  // and the vector never reallocates under them.
  std::vector<HttpReply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    const std::string body =
        nlohmann::json{{"repo", repos[i % 2]}, {"name", "w" + std::to_string(i)}}.dump();
    // The index and the body are captured by value because both change or end with the loop
    // iteration. The rest is captured by reference and stays alive until the joins.
    threads.emplace_back([&, i, body] { replies[i] = n.post("/api/workspace", body); });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> made;
  for (int i = 0; i < kRequests; ++i) {
    // Rebuilds the name request i asked for: even numbers went to team/site and odd ones to
    // team/other, so i = 3 is team/other/w3.
    const std::string workspace = repos[i % 2] + "/w" + std::to_string(i);
    if (replies[i].status == 200) {
      made.insert(workspace);
      continue;
    }
    // Any status other than 200 or 403 fails here, so a fault caused by the race is not mistaken
    // for a refusal.
    ASSERT_EQ(replies[i].status, 403) << replies[i].body;
    nlohmann::json refusal = nlohmann::json::parse(replies[i].body);
    EXPECT_EQ(refusal["code"], "quota_exceeded");
    EXPECT_EQ(refusal["expected"], "at most 2 workspaces");
  }
  EXPECT_EQ(made.size(), 2u);

  // The view and the disk hold exactly the two that were answered 200.
  HttpReply view = testing::http_request(n.node->port(), "GET", "/api/view", {{"Authorization", kAuth}}, "");
  ASSERT_EQ(view.status, 200) << view.body;
  std::set<std::string> viewed;
  const nlohmann::json view_body = nlohmann::json::parse(view.body);
  // items() only refers to the JSON object, so the parsed view is held in a named variable for the
  // length of the loop.
  for (const auto& [name, head] : view_body["workspaces"].items()) viewed.insert(name);
  EXPECT_EQ(viewed, made);
  std::set<std::string> on_disk;
  for (const std::string& repo : repos) {
    for (const auto& entry : fs::directory_iterator(n.root + "/.orvel/workspaces/" + repo))
      on_disk.insert(repo + "/" + entry.path().filename().string());
  }
  // A directory left behind by a refused creation would show up here as an extra name.
  EXPECT_EQ(on_disk, made);

  // Counted once each: the next creation is refused with two, another user's is not.
  HttpReply after = n.post("/api/workspace", R"({"repo":"team/site","name":"late"})");
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(nlohmann::json::parse(after.body)["actual"], "2 workspaces");
  EXPECT_EQ(n.post("/api/workspace", R"({"repo":"team/site","name":"late"})", kOtherAuth).status, 200);
}

TEST(WorkspaceNode, ConcurrentCreationsInOneRepositoryEachCheckOutTheirBase) {
  WorkspaceNode n;
  SKIP_UNLESS_ROUTED(n);
  std::vector<std::string> bases;
  // Each commit is a child of the one before and goes to its own branch, b0 to b3. The four bases
  // therefore differ, and a checkout mixed up between requests would be noticed.
  for (int i = 0; i < 4; ++i) bases.push_back(n.push("base " + std::to_string(i), "refs/heads/b" + std::to_string(i)));
  std::vector<HttpReply> replies(bases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bases.size(); ++i) {
    const std::string body = n.advanced("w" + std::to_string(i), "c" + std::to_string(i), bases[i]).dump();
    threads.emplace_back([&, i, body] { replies[i] = n.post("/api/workspace", body); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < bases.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    EXPECT_EQ(git_out(n.workspace_dir("w" + std::to_string(i)), {"rev-parse", "HEAD"}), bases[i]);
  }
}

}  // namespace
}  // namespace orvel
