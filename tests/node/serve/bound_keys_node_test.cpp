// Actor keys bound at redemption, through the real orvel-node with
// --invite-binds-keys: a bound key lives and dies with its account whatever
// state the operator's trusted-keys file is in, and the node never writes
// that file, so no edit of the operator's is lost or undone by it.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/hex.h"
#include "oplog/signatures.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"
#include "view/op_encode.h"

namespace orvel::bound_keys_node {
namespace {

using nlohmann::json;
using testing::basic_auth;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

json body_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

std::pair<std::string, std::string> split_credential(const std::string& credential) {
  size_t colon = credential.find(':');
  return {credential.substr(0, colon), credential.substr(colon + 1)};
}

std::string key_line(const std::string& name, const NodeKeyPair& key) {
  return name + " " + hex_lower(key.public_key()) + "\n";
}

// The operator "root", the trusted key "ops/agent" of the operator's tooling;
// the keys file sits alone in its directory, so a file the node left beside
// it would show.
class BoundKeysNode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("etc"));
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\nroot * own\n");
    write_file(keys(), key_line("ops/agent", ops));
  }

  std::string keys() const { return dir.file("etc/keys"); }
  virtual std::string accounts() const { return dir.file("accounts.json"); }

  void start_node() {
    node.reset();
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                                 "--accounts-file", accounts(), "--keys-file", keys(), "--invite-binds-keys",
                                 "--create", "team/app.git"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  HttpReply as_root(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(node->port(), method, target, basic_auth("root", "op-token"), body);
  }
  std::string invite(const std::string& user) {
    HttpReply r = as_root("POST", "/api/accounts/invite", json{{"user", user}, {"grants", {"team/app read"}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r).value("invite", "");
  }
  HttpReply redeem(const std::string& credential, const NodeKeyPair& key) {
    auto [id, secret] = split_credential(credential);
    return http_request(node->port(), "POST", "/api/accounts/redeem", basic_auth(id, secret),
                        json{{"actor_key", hex_lower(key.public_key())}}.dump());
  }
  HttpReply revoke(const std::string& user) {
    return as_root("POST", "/api/accounts/revoke", json{{"user", user}}.dump());
  }

  // Submits, as the operator, a review request on `channel` signed by `key`:
  // 200 when the key signs there, a refusal naming unknown_key when the node
  // does not hold the key.
  HttpReply sign_with(const NodeKeyPair& key, const std::string& channel) {
    ViewOp op;
    op.kind = op::RequestReview{"r-" + std::to_string(++ops_sent), ContentHash{kCodecGitSha1, std::string(20, '\x2a')},
                                {}, "team/app.git:refs/heads/main"};
    const std::string payload = encode_view_op(op);
    const Witness w = sign_payload(key, channel, payload);
    const json envelope = {{"channel", channel},
                           {"payload_hex", hex_lower(payload)},
                           {"key_id", w.key_id},
                           {"signature_hex", hex_lower(w.signature)}};
    return as_root("POST", "/api/submit", envelope.dump());
  }
  void expect_signs(const NodeKeyPair& key, const std::string& channel) {
    HttpReply r = sign_with(key, channel);
    EXPECT_EQ(r.status, 200) << channel << ": " << r.body;
  }
  void expect_unknown(const NodeKeyPair& key, const std::string& channel) {
    HttpReply r = sign_with(key, channel);
    EXPECT_NE(r.status, 200) << channel << ": " << r.body;
    EXPECT_NE(r.body.find("unknown_key"), std::string::npos) << channel << ": " << r.body;
  }
  // Polls until `key` signs on `channel`: the node reads a changed keys file
  // at its next turn.
  bool signs_within(const NodeKeyPair& key, const std::string& channel, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sign_with(key, channel).status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Replaces the file by rename, as `sed -i` does, with a modification time
  // a second past the old one so the change shows whatever the clock's grain.
  static void replace_by_rename(const std::string& path, const std::string& text) {
    std::error_code ec;
    const auto before = std::filesystem::last_write_time(path, ec);
    write_file(path + ".new", text);
    if (!ec) std::filesystem::last_write_time(path + ".new", before + 1s);
    std::filesystem::rename(path + ".new", path);
  }

  ScratchDir dir;
  NodeKeyPair ops = node_signing_key(std::string(32, '\x31'));
  std::unique_ptr<ServingNode> node;
  int ops_sent = 0;
};

// A revocation answered 200 takes the key out of force whatever the file
// holds at that moment: a line being edited that does not read, no file at
// all, or the operator's copy come back with the account's line in it; and
// so it stays after a restart, while an account that stands keeps its key.
TEST_F(BoundKeysNode, ARevokedAccountsKeySignsNothingWhateverTheKeysFileHolds) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  const std::string operators = key_line("ops/agent", ops);
  struct Case {
    const char* what;
    std::string user;
    NodeKeyPair key;
    std::function<void(const std::string& own_line)> keys_file;  // the file's state at the revocation
  } cases[] = {
      {"a line that does not read", "ada", node_signing_key(std::string(32, '\x41')),
       [&](const std::string&) { replace_by_rename(keys(), operators + "newop 12345\n"); }},
      {"the file missing", "bea", node_signing_key(std::string(32, '\x42')),
       [&](const std::string&) { std::filesystem::remove(keys()); }},
      {"the operator's copy holding the account's line", "cyd", node_signing_key(std::string(32, '\x43')),
       [&](const std::string& own_line) { replace_by_rename(keys(), operators + own_line); }},
  };
  const NodeKeyPair stays = node_signing_key(std::string(32, '\x44'));
  ASSERT_EQ(redeem(invite("dee"), stays).status, 200);
  std::string lines_of_revoked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply redeemed = redeem(invite(c.user), c.key);
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    const std::string channel = c.user + "/agent";
    expect_signs(c.key, channel);
    const std::string own_line = key_line(channel, c.key);
    lines_of_revoked += own_line;
    c.keys_file(own_line);
    HttpReply revoked = revoke(c.user);
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    expect_unknown(c.key, channel);
    expect_signs(stays, "dee/agent");
    expect_signs(ops, "ops/agent");
    replace_by_rename(keys(), operators);
  }

  // The operator's file comes back holding every revoked account's line.
  replace_by_rename(keys(), operators + lines_of_revoked);
  ASSERT_NO_FATAL_FAILURE(start_node());
  for (const Case& c : cases) expect_unknown(c.key, c.user + "/agent");
  expect_signs(stays, "dee/agent");
  expect_signs(ops, "ops/agent");
  EXPECT_EQ(testing::read_all(keys()), operators + lines_of_revoked);
}

// The operator edits the file as operators do, appending with `>>` and
// removing lines by rename, while accounts are redeemed and revoked: the file
// ends as the operator's last edit left it, its owner and mode kept, no file
// left beside it, each appended key signing and each removed one not.
TEST_F(BoundKeysNode, TheOperatorsEditsAreNeitherLostNorUndoneByRedemptionsAndRevocations) {
  ASSERT_EQ(::chmod(keys().c_str(), 0644), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(keys().c_str(), 65534, 65534), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start_node());

  std::atomic<bool> accounts_done{false};
  std::atomic<int> failures{0};
  std::thread accounts_churn([&] {
    for (int i = 0; i < 12; ++i) {
      const std::string user = "u" + std::to_string(i);
      if (redeem(invite(user), node_signing_key(std::string(31, '\x50') + static_cast<char>(i))).status != 200 ||
          revoke(user).status != 200) {
        failures.fetch_add(1);
      }
    }
    accounts_done = true;
  });

  std::vector<std::pair<std::string, NodeKeyPair>> kept;
  std::vector<std::pair<std::string, NodeKeyPair>> removed;
  std::string text = key_line("ops/agent", ops);
  // The edits spread over the redemptions and revocations, until both end.
  for (int i = 0; i < 24; ++i) {
    if (!accounts_done) std::this_thread::sleep_for(10ms);
    const std::string name = "op" + std::to_string(i) + "/agent";
    NodeKeyPair key = node_signing_key(std::string(31, '\x60') + static_cast<char>(i));
    const std::string line = key_line(name, key);
    if (i % 3 == 2) {
      // The line appended before is taken out again by a rewrite and rename.
      removed.push_back(kept.back());
      kept.pop_back();
      text.erase(text.rfind(key_line(removed.back().first, removed.back().second)));
      replace_by_rename(keys(), text);
      if (root) {
        ASSERT_EQ(::chown(keys().c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chmod(keys().c_str(), 0644), 0);
    } else {
      std::ofstream(keys(), std::ios::app) << line;
      text += line;
      kept.emplace_back(name, std::move(key));
    }
  }
  accounts_churn.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(testing::read_all(keys()), text);
  struct stat st {};
  ASSERT_EQ(::stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(std::filesystem::directory_iterator(dir.file("etc"))->path().filename(), "keys");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("etc")), {}), 1);
  ASSERT_TRUE(signs_within(kept.back().second, kept.back().first, 10s)) << node->err();
  for (const auto& [name, key] : kept) expect_signs(key, name);
  for (const auto& [name, key] : removed) expect_unknown(key, name);
}

// A link the operator re-points to a new version of the file is followed as
// it is without --invite-binds-keys; a revocation made while the new version
// holds the account's line, then a restart, leave that key signing nothing,
// and neither version is written.
TEST_F(BoundKeysNode, ARePointedLinkIsFollowedAndARevocationHoldsAcrossARestart) {
  const std::string v1 = dir.file("etc/keys.v1"), v2 = dir.file("etc/keys.v2");
  const NodeKeyPair ada = node_signing_key(std::string(32, '\x71'));
  const NodeKeyPair fresh = node_signing_key(std::string(32, '\x72'));
  std::filesystem::rename(keys(), v1);
  std::filesystem::create_symlink("keys.v1", keys());
  // What a kill left of an earlier version's rewrites, beside the link and
  // beside its target, is removed at start; a file of another name stays.
  for (const char* name : {".keys.tmp-12-34", ".keys.v1.tmp-99-5", ".keys.tmp-notes"}) {
    write_file(dir.file(std::string("etc/") + name), "x");
  }
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_FALSE(std::filesystem::exists(dir.file("etc/.keys.tmp-12-34")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("etc/.keys.v1.tmp-99-5")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("etc/.keys.tmp-notes")));
  ASSERT_EQ(redeem(invite("ada"), ada).status, 200);
  expect_signs(ada, "ada/agent");

  const std::string v1_text = testing::read_all(v1);
  const std::string v2_text = v1_text + key_line("fresh/agent", fresh) + key_line("ada/agent", ada);
  write_file(v2, v2_text);
  std::filesystem::last_write_time(v2, std::filesystem::last_write_time(v1) + 2s);
  std::filesystem::create_symlink("keys.v2", keys() + ".next");
  std::filesystem::rename(keys() + ".next", keys());
  ASSERT_TRUE(signs_within(fresh, "fresh/agent", 10s)) << node->err();

  ASSERT_EQ(revoke("ada").status, 200);
  expect_unknown(ada, "ada/agent");
  // What a kill left of a rewrite of allowed_signers goes at the next start.
  write_file(dir.file("repos/.orvel/allowed_signers.tmp-4242"), "x");
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_FALSE(std::filesystem::exists(dir.file("repos/.orvel/allowed_signers.tmp-4242")));
  expect_unknown(ada, "ada/agent");
  expect_signs(fresh, "fresh/agent");
  EXPECT_EQ(testing::read_all(v1), v1_text);
  EXPECT_EQ(testing::read_all(v2), v2_text);
  EXPECT_EQ(std::filesystem::read_symlink(keys()), "keys.v2");
}

// A node killed while it redeems: after the restart the account either
// stands with its key signing, or does not exist, its key signs nothing and
// the invite redeems; never a key without its account.
TEST_F(BoundKeysNode, ARedemptionCutByAKillBindsNothingAndItsInviteRedeemsAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string user = "k" + std::to_string(round);
    const NodeKeyPair key = node_signing_key(std::string(31, '\x91') + static_cast<char>(round));
    const std::string credential = invite(user);
    std::thread redemption([&] { (void)redeem(credential, key); });
    std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
    ::kill(node->pid(), SIGKILL);
    redemption.join();
    ASSERT_NO_FATAL_FAILURE(start_node());
    const json accounts = body_json(as_root("GET", "/api/accounts"))["accounts"];
    const bool made = std::any_of(accounts.begin(), accounts.end(),
                                  [&](const json& a) { return a.value("user", "") == user; });
    if (!made) {
      expect_unknown(key, user + "/agent");
      HttpReply again = redeem(credential, key);
      ASSERT_EQ(again.status, 200) << again.body;
    }
    expect_signs(key, user + "/agent");
  }
  EXPECT_EQ(testing::read_all(keys()), key_line("ops/agent", ops));
}

// Redemptions killed at random moments, each followed by a restart and the
// same redemption retried: every invite ends with exactly one account, whose
// token works and whose key signs, and a retry answers with the token the
// first answer carried when that answer arrived; never an account nobody can
// use beside a spent invite.
TEST_F(BoundKeysNode, ARedemptionCutAtAnyMomentIsFinishedByItsRetry) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int made_before_retry = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string user = "cut" + std::to_string(round);
    const NodeKeyPair key = node_signing_key(std::string(31, '\x77') + static_cast<char>(round));
    const std::string credential = invite(user);
    auto [id, secret] = split_credential(credential);
    // Each round's own ssh key: a key signs in one account.
    std::string blob = std::string("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19) + std::string(31, '\x5c');
    blob.push_back(static_cast<char>(round));
    const std::string body =
        json{{"actor_key", hex_lower(key.public_key())}, {"ssh_key", "ssh-ed25519 " + base64_encode(blob)}}.dump();
    auto redeem_once = [&] {
      return http_request(node->port(), "POST", "/api/accounts/redeem", basic_auth(id, secret), body);
    };
    HttpReply first;
    std::thread redemption([&] { first = redeem_once(); });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    ::kill(node->pid(), SIGKILL);
    redemption.join();
    ASSERT_NO_FATAL_FAILURE(start_node());
    const json before = body_json(as_root("GET", "/api/accounts"))["accounts"];
    if (std::any_of(before.begin(), before.end(), [&](const json& a) { return a.value("user", "") == user; })) {
      ++made_before_retry;
    }

    HttpReply again = redeem_once();
    ASSERT_EQ(again.status, 200) << again.body;
    const std::string token = body_json(again).value("token", "");
    if (first.status == 200) {
      EXPECT_EQ(body_json(first).value("token", ""), token);
    }
    EXPECT_EQ(http_request(node->port(), "GET", "/api/view", basic_auth(user, token)).status, 200);
    expect_signs(key, user + "/agent");
    const json after = body_json(as_root("GET", "/api/accounts"))["accounts"];
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const json& a) { return a.value("user", "") == user; }), 1);
    // The retry is answered again, alike, and changes nothing.
    EXPECT_EQ(body_json(redeem_once()).value("token", ""), token);
  }
  std::printf("[          ] %d of 30 cut redemptions had written their account before the retry\n", made_before_retry);
  EXPECT_EQ(testing::read_all(keys()), key_line("ops/agent", ops));
}

// Names git refuses as a part of a ref are never issued, named by an invite
// or chosen at an open seat.
TEST_F(BoundKeysNode, NamesThatCannotBeAPartOfARefAreNotIssued) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  HttpReply open = as_root("POST", "/api/accounts/invite", json{{"grants", {"team/app read"}}}.dump());
  ASSERT_EQ(open.status, 200) << open.body;
  auto [id, secret] = split_credential(body_json(open).value("invite", ""));
  for (const std::string name : {"..", ".git", "a.lock"}) {
    SCOPED_TRACE(name);
    HttpReply named = as_root("POST", "/api/accounts/invite", json{{"user", name}, {"grants", {"team/app read"}}}.dump());
    EXPECT_EQ(named.status, 400) << named.body;
    HttpReply chosen = http_request(node->port(), "POST", "/api/accounts/redeem", basic_auth(id, secret),
                                    json{{"user", name}}.dump());
    EXPECT_EQ(chosen.status, 400) << chosen.body;
    EXPECT_NE(chosen.body.find("a part of a git ref name"), std::string::npos) << chosen.body;
  }
  EXPECT_EQ(body_json(as_root("GET", "/api/accounts"))["accounts"], json::array());
}

// The accounts file on a small disk the test fills: a redemption that cannot
// be written answers 500 and binds nothing, also after a restart, and the
// same invite is redeemed once there is room.
class BoundKeysFullDisk : public BoundKeysNode {
 protected:
  void SetUp() override {
    BoundKeysNode::SetUp();
    disk_ = dir.file("disk");
    std::filesystem::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << std::strerror(errno)
                   << "); run the tests as root to see a redemption on a full disk";
    }
    mounted_ = true;
  }
  void TearDown() override {
    node.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  std::string accounts() const override { return disk_ + "/accounts.json"; }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(BoundKeysFullDisk, ARedemptionThatCannotBeWrittenBindsNothingAndItsInviteRedeemsLater) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  const NodeKeyPair ada = node_signing_key(std::string(32, '\x81'));
  const std::string credential = invite("ada");
  const std::string keys_before = testing::read_all(keys());
  testing::fill_up(disk_);

  HttpReply failed = redeem(credential, ada);
  EXPECT_EQ(failed.status, 500) << failed.body;
  expect_unknown(ada, "ada/agent");
  EXPECT_EQ(testing::read_all(keys()), keys_before);
  ASSERT_NO_FATAL_FAILURE(start_node());
  expect_unknown(ada, "ada/agent");
  EXPECT_EQ(body_json(as_root("GET", "/api/accounts"))["accounts"], json::array());

  std::filesystem::remove(disk_ + "/filler");
  HttpReply redeemed = redeem(credential, ada);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  expect_signs(ada, "ada/agent");
  EXPECT_EQ(testing::read_all(keys()), keys_before);
}

}  // namespace
}  // namespace orvel::bound_keys_node
