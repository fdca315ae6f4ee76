// A real node whose op log sits on a tiny tmpfs that the test fills: the op
// that meets the full disk is answered 503 with Retry-After and a plain text,
// the node exits 75, a restart on the still-full disk exits 75 too, and once
// there is room the restarted node serves with every acknowledged op (a
// push's among them) in its log.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/git_client.h"
#include "support/node_process.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "view/op_encode.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::fill_up;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::git;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;

constexpr const char* kStorageFull = "the op log cannot be written: no space left on device";
constexpr const char* kRefKey = "team/site.git:refs/heads/api";

struct Landed {
  std::string envelope;
  uint64_t seq = 0;
  std::string hash;
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = dir_.file("disk");
    std::filesystem::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); run the tests as root to see a full disk answered 503";
    }
    mounted_ = true;
    // Only the node's state is on the small disk; the repositories are not.
    root_ = dir_.file("repos");
    std::filesystem::create_directories(disk_ + "/orvel");
    std::filesystem::create_directories(root_);
    std::filesystem::create_directory_symlink(disk_ + "/orvel", root_ + "/.orvel");
    testing::write_file(keys(), "ops/bob " + bob_.public_hex() + "\n");
    // What the signed ops name, in the repository they name.
    objects_ = testing::stock_objects(root_ + "/team/site.git", 200);
    ASSERT_EQ(git("", {"init", "-q", work()}).status, 0);
  }
  void TearDown() override {
    node_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  std::string keys() const { return dir_.file("keys"); }
  std::string work() const { return dir_.file("work"); }
  std::vector<std::string> args() const {
    return {root_, "0", "--keys-file", keys(), "--create", "team/site.git"};
  }
  void start() {
    node_ = std::make_unique<ServingNode>(args(), dir_.path());
    ASSERT_NE(node_->port(), 0) << node_->err();
  }

  // A signed SetRef moving kRefKey from commit n-1 to commit n.
  std::string envelope(unsigned n) const {
    ViewOp op = testing::view_op(
        op::SetRef{kRefKey, objects_.at(n), n == 1 ? std::nullopt : std::optional(objects_.at(n - 1))});
    const std::string payload = encode_view_op(op);
    const Witness w = bob_.sign("ops/bob", payload);
    return Json{{"channel", "ops/bob"},
                {"payload_hex", hex_lower(payload)},
                {"key_id", w.key_id},
                {"signature_hex", hex_lower(w.signature)}}
        .dump();
  }
  HttpReply submit(const std::string& body) {
    return testing::http_request(node_->port(), "POST", "/api/submit", {{"Content-Type", "application/json"}}, body);
  }

  // Commits and pushes main; the push's stderr when it fails.
  std::optional<std::string> push(unsigned n) {
    testing::write_file(work() + "/file.txt", std::to_string(n));
    EXPECT_EQ(git(work(), {"add", "-A"}).status, 0);
    EXPECT_EQ(git(work(), {"commit", "-q", "-m", std::to_string(n)}).status, 0);
    http::testing::ProgramResult r = git(
        work(), {"push", "-q", "http://127.0.0.1:" + std::to_string(node_->port()) + "/team/site.git", "main"});
    if (r.status == 0) return std::nullopt;
    return r.err;
  }

  // The node must exit with 75 within a few seconds.
  void expect_exit_75() {
    std::optional<int> status = node_->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << node_->err();
    EXPECT_EQ(*status, 75) << node_->err();
  }

  void expect_restart_on_full_disk_exits_75() {
    ServingNode again(args(), dir_.path());
    EXPECT_EQ(again.port(), 0);
    std::optional<int> status = again.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << again.err();
    EXPECT_EQ(*status, 75) << again.err();
    EXPECT_NE(again.err().find("No space left on device"), std::string::npos) << again.err();
  }

  ScratchDir dir_;
  std::string disk_;
  std::string root_;
  bool mounted_ = false;
  Signer bob_{3};
  std::vector<ContentHash> objects_;
  std::unique_ptr<ServingNode> node_;
};

TEST_F(FullDisk, TheOpThatMeetsItIs503TheNodeExits75AndEveryAcknowledgedOpSurvives) {
  // A push and three ops land; then the disk is filled and ops are submitted
  // until one meets it (the log file's last page may still take a few).
  start();
  ASSERT_EQ(push(1), std::nullopt);
  const std::string pushed = git(work(), {"rev-parse", "HEAD"}).out.substr(0, 40);
  std::vector<Landed> landed;
  auto land = [&](const HttpReply& r, const std::string& body) {
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = Json::parse(r.body);
    landed.push_back(Landed{body, answer["seq"].get<uint64_t>(), answer["hash"].get<std::string>()});
  };
  unsigned n = 1;
  for (; n <= 3; ++n) {
    const std::string body = envelope(n);
    land(submit(body), body);
  }
  fill_up(disk_);
  HttpReply refused;
  for (; n < 200; ++n) {
    const std::string body = envelope(n);
    HttpReply r = submit(body);
    if (r.status != 200) {
      refused = r;
      break;
    }
    land(r, body);
  }
  ASSERT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "30");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  Json body = Json::parse(refused.body);
  EXPECT_EQ(body["code"], "unclassified");
  EXPECT_EQ(body["error"], kStorageFull);
  EXPECT_TRUE(body["next"].is_string());
  expect_exit_75();
  expect_restart_on_full_disk_exits_75();

  // Room again: the restarted node serves, and every acknowledged op is in its log.
  std::filesystem::remove(disk_ + "/filler");
  start();
  for (const Landed& l : landed) {
    HttpReply again = submit(l.envelope);
    ASSERT_EQ(again.status, 200) << again.body;
    Json answer = Json::parse(again.body);
    EXPECT_EQ(answer["already_applied"], true);
    EXPECT_EQ(answer["seq"], l.seq);
    EXPECT_EQ(answer["hash"], l.hash);
  }
  HttpReply view = testing::http_request(node_->port(), "GET", "/api/view");
  EXPECT_NE(view.body.find(pushed), std::string::npos) << "the acknowledged push is in the view";
  EXPECT_EQ(git("", {"--git-dir", root_ + "/team/site.git", "rev-parse", "refs/heads/main"}).out.substr(0, 40),
            pushed);
}

// Copies of one op sent at once: while the op's entry is not yet durable a
// copy decided meanwhile must not be told it landed. Rounds go on until the
// disk is met; afterwards, on room again, every answer of 200 any copy got
// names an entry the restarted node still has.
TEST_F(FullDisk, CopiesOfAnOpThatMeetsItAreNeverToldItLanded) {
  constexpr int kCopies = 30;
  start();
  std::vector<Landed> told;  // every 200, of every copy
  bool met = false;
  unsigned n = 1;
  auto round = [&](unsigned at) {
    const std::string body = envelope(at);
    std::vector<HttpReply> replies(kCopies);
    std::vector<std::thread> copies;
    for (int i = 0; i < kCopies; ++i) copies.emplace_back([&, i] { replies[i] = submit(body); });
    for (std::thread& t : copies) t.join();
    for (const HttpReply& r : replies) {
      if (r.status != 200) {
        // 503, or no answer at all from a node already on its way out (75).
        EXPECT_TRUE(r.status == 503 || r.status == 0) << r.status << " " << r.body;
        met = true;
        continue;
      }
      Json answer = Json::parse(r.body);
      told.push_back(Landed{body, answer["seq"].get<uint64_t>(), answer["hash"].get<std::string>()});
    }
  };
  round(n++);
  ASSERT_FALSE(met);
  fill_up(disk_);
  for (; n < 200 && !met; ++n) round(n);
  ASSERT_TRUE(met);
  expect_exit_75();

  std::filesystem::remove(disk_ + "/filler");
  start();
  for (const Landed& l : told) {
    HttpReply again = submit(l.envelope);
    ASSERT_EQ(again.status, 200) << again.body;
    Json answer = Json::parse(again.body);
    EXPECT_EQ(answer["already_applied"], true) << "a copy was told seq " << l.seq << " of an op the log lost";
    EXPECT_EQ(answer["seq"], l.seq);
    EXPECT_EQ(answer["hash"], l.hash);
  }
}

}  // namespace
}  // namespace orvel
