// A real node whose op log sits on a small tmpfs mounted at the root's .orvel
// (for creations, the workspaces and their checkouts on a roomy mount of
// their own): a workspace creation or archive whose op meets the full disk is
// answered as any op the disk refuses, 503 with Retry-After and the disk's
// text, and its retry is never told the op took effect. Once there is room,
// the restarted node creates and archives them as if nothing had happened.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <optional>

#include "common/base64.h"
#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/signed_payloads.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::fill_up;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kWorkspaceDiskFullText = "the op log cannot be written: no space left on device";
const std::string kFullDiskBuilderAuth = "Basic " + base64_encode("builder:tok-builder");

class WorkspaceFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("repos");
    log_disk_ = root_ + "/.orvel";
    fs::create_directories(log_disk_);
    if (!mount(log_disk_, "size=8m")) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); run the tests as root to see a full disk answered 503";
    }
    if (copies_on_their_own_disk()) {
      for (const char* roomy : {"workspaces", "checkouts"}) {
        fs::create_directories(log_disk_ + "/" + roomy);
        ASSERT_TRUE(mount(log_disk_ + "/" + roomy, "size=64m")) << std::strerror(errno);
      }
    }
    write_file(dir_.file("keys"), "alice " + alice_.public_hex() + "\n");
    write_file(dir_.file("auth"), "builder:tok-builder\n");
    start();
    work_ = dir_.file("work");
    ASSERT_EQ(git("", {"init", "-q", work_}).status, 0);
    write_file(work_ + "/file.txt", "one");
    git_out(work_, {"add", "-A"});
    git_out(work_, {"commit", "-q", "-m", "one"});
    ASSERT_EQ(git(work_, {"-c", "http.extraHeader=Authorization: " + kFullDiskBuilderAuth, "push", "-q", base() + "/team/site.git",
                          "HEAD:" + git_out(root_ + "/team/site.git", {"symbolic-ref", "HEAD"})})
                  .status,
              0);
    head_ = git_out(work_, {"rev-parse", "HEAD"});
  }
  void TearDown() override {
    node_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // Creations copy onto a roomy disk of their own while the log's is full;
  // an archive renames within one file system, so the workspaces it moves
  // share the log's disk, made before it is filled.
  virtual bool copies_on_their_own_disk() const { return true; }

  bool mount(const std::string& at, const char* options) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
    mounted_.push_back(at);
    return true;
  }

  void start() {
    node_ = std::make_unique<ServingNode>(std::vector<std::string>{root_, "0", "--keys-file", dir_.file("keys"),
                                                                   "--auth-file", dir_.file("auth"), "--create",
                                                                   "team/site.git"},
                                          dir_.path());
    ASSERT_NE(node_->port(), 0) << node_->err();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(node_->port()); }

  HttpReply post(const std::string& path, const nlohmann::json& body) {
    return testing::http_request(node_->port(), "POST", path, {{"Authorization", kFullDiskBuilderAuth}}, body.dump());
  }

  nlohmann::json advanced(const std::string& name) const {
    CreateAuthorization a{1, "c-" + name, "alice", "team/site/" + name, *parse_git_oid(head_), "key-" + name, {}};
    const std::string payload = encode_create_authorization(a);
    Witness w = alice_.sign("alice", payload);
    return {{"repo", "team/site"}, {"name", name},         {"base", head_},
            {"owner", "alice"},    {"change", "c-" + name}, {"idempotency_key", "key-" + name},
            {"channel", "alice"},  {"payload_hex", hex_lower(payload)},
            {"key_id", w.key_id},  {"signature_hex", hex_lower(w.signature)}};
  }
  nlohmann::json archive_body(const std::string& name) const {
    ArchiveAuthorization a{1, "c-" + name, "team/site/" + name, *parse_git_oid(head_)};
    const std::string payload = encode_archive_authorization(a);
    Witness w = alice_.sign("alice", payload);
    return {{"repo", "team/site"},      {"name", name},      {"change", "c-" + name},
            {"idempotency_key", "key-" + name}, {"channel", "alice"},
            {"payload_hex", hex_lower(payload)}, {"key_id", w.key_id},
            {"signature_hex", hex_lower(w.signature)}};
  }
  std::string workspace_dir(const std::string& name) const { return log_disk_ + "/workspaces/team/site/" + name; }

  // Posts one request after another (the log file's last page may take a few
  // more ops once the disk is full) until one is not answered 200; that
  // request's index and answer.
  std::pair<int, HttpReply> until_refused(const std::string& path, const std::vector<nlohmann::json>& bodies) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      HttpReply r = post(path, bodies[i]);
      if (r.status != 200) return {static_cast<int>(i), r};
    }
    return {-1, HttpReply{}};
  }

  static void expect_storage_full(const HttpReply& r) {
    ASSERT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("Retry-After"), "30");
    nlohmann::json body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["code"], "unclassified");
    EXPECT_EQ(body["error"], kWorkspaceDiskFullText);
    EXPECT_TRUE(body["next"].is_string());
  }
  // The node is stopping: a retry is answered 503 or not at all, never as if
  // the refused op had taken effect.
  static void expect_retry_unavailable(const HttpReply& r) {
    EXPECT_TRUE(r.status == 503 || r.status == 0) << r.status << " " << r.body;
    if (r.status == 503) {
      EXPECT_EQ(r.header("Retry-After"), "30");
    }
  }
  void restart_with_room() {
    std::optional<int> status = node_->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << node_->err();
    EXPECT_EQ(*status, 75) << node_->err();
    fs::remove(log_disk_ + "/filler");
    start();
  }

  ScratchDir dir_;
  std::string root_;
  std::string log_disk_;
  std::vector<std::string> mounted_;
  Signer alice_{9};
  std::string work_;
  std::string head_;
  std::unique_ptr<ServingNode> node_;
};

TEST_F(WorkspaceFullDisk, ACreationWhoseOpMeetsItIs503AndItsRetryIsNotToldTheNameIsTaken) {
  std::vector<nlohmann::json> bodies;
  for (int i = 0; i < 40; ++i) bodies.push_back({{"repo", "team/site"}, {"name", "ws-" + std::to_string(i)}});
  fill_up(log_disk_);
  auto [at, refused] = until_refused("/api/workspace", bodies);
  ASSERT_GE(at, 0) << "no creation met the full disk";
  expect_storage_full(refused);
  expect_retry_unavailable(post("/api/workspace", bodies[at]));
  const std::string name = bodies[at]["name"];
  EXPECT_FALSE(fs::exists(workspace_dir(name)));

  restart_with_room();
  HttpReply again = post("/api/workspace", bodies[at]);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["created"], true);
  EXPECT_TRUE(fs::exists(workspace_dir(name) + "/.git"));
}

class ArchiveFullDisk : public WorkspaceFullDisk {
 protected:
  bool copies_on_their_own_disk() const override { return false; }
};

TEST_F(ArchiveFullDisk, AnArchiveWhoseOpMeetsItIs503AndLeavesTheWorkspaceActive) {
  std::vector<nlohmann::json> archives;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "fix-" + std::to_string(i);
    HttpReply made = post("/api/workspace", advanced(name));
    ASSERT_EQ(made.status, 200) << made.body;
    archives.push_back(archive_body(name));
  }
  fill_up(log_disk_);
  auto [at, refused] = until_refused("/api/workspace/archive", archives);
  ASSERT_NE(refused.status, 500) << refused.body;
  ASSERT_GE(at, 0) << "no archive met the full disk";
  expect_storage_full(refused);
  expect_retry_unavailable(post("/api/workspace/archive", archives[at]));
  const std::string name = archives[at]["name"];
  EXPECT_TRUE(fs::exists(workspace_dir(name) + "/.git"));

  restart_with_room();
  HttpReply again = post("/api/workspace/archive", archives[at]);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["already_archived"], false);
  EXPECT_FALSE(fs::exists(workspace_dir(name)));
}

}  // namespace
}  // namespace orvel
