// An accounts file that a start cannot find, through the real orvel-node:
// a link into a volume not mounted, a file removed, a file emptied, while the
// retirements file shows the node has issued accounts. Each start refuses,
// naming the file and what to restore, and writes no accounts file; put
// back, the node serves every account as before. A first start with neither
// file serves as always.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel::accounts_file_lost_node {
namespace {

using nlohmann::json;
using testing::basic_auth;
using testing::http_request;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using namespace std::chrono_literals;

json body_json(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }

// The accounts file given is `accounts.json`; with `linked`, a link to
// `vol/accounts.json`, the volume the operator keeps it on.
class AccountsFileLostNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\n");
    std::filesystem::create_directories(dir.file("vol"));
  }
  std::string accounts() const { return dir.file("accounts.json"); }
  // The file the start reaches, and names.
  std::string target() const { return linked ? dir.file("vol/accounts.json") : accounts(); }
  std::string retired() const { return target() + ".retired"; }
  std::vector<std::string> args() const {
    return {dir.file("repos"), "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
            "--accounts-file", accounts()};
  }
  void start_node() {
    node.reset();
    node = std::make_unique<ServingNode>(args(), dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }
  HttpReply as_root(const std::string& method, const std::string& target, const std::string& body = {}) {
    return http_request(node->port(), method, target, basic_auth("root", "op-token"), body);
  }
  HttpReply invite(const std::string& user) {
    return as_root("POST", "/api/accounts/invite", json{{"user", user}, {"grants", {"* read"}}}.dump());
  }
  // Makes the account; its token.
  std::string make(const std::string& user) {
    const std::string credential = body_json(invite(user)).value("invite", "");
    const size_t colon = credential.find(':');
    HttpReply redeemed = http_request(node->port(), "POST", "/api/accounts/redeem",
                                      basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
    EXPECT_EQ(redeemed.status, 200) << redeemed.body;
    return body_json(redeemed).value("token", "");
  }
  // A start with the files as they are refuses, and says `said` and where
  // to put the file back from.
  void expect_refused(const std::string& said) {
    ServingNode refused(args(), dir.path());
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.wait_exit(60s), 1);
    const std::string err = refused.err();
    EXPECT_NE(err.find("orvel-node: " + said), std::string::npos) << err;
    EXPECT_NE(err.find("from a backup"), std::string::npos) << err;
    EXPECT_EQ(err.find("accounts enabled"), std::string::npos) << err;
  }

  struct Loss {
    const char* what;
    std::function<void()> lose;
    std::function<void()> put_back;
    std::string said;  // after "orvel-node: "
  };
  // ada holds an account, eve's was revoked. Then, with the node stopped,
  // the accounts file is lost in each of these ways: the start refuses,
  // naming it, and no accounts file appears where it should be found. Put
  // back, ada's token works and eve's name stays retired.
  void make_accounts_then_lose(const std::function<std::vector<Loss>(const std::string& text)>& losses) {
    ASSERT_NO_FATAL_FAILURE(start_node());
    const std::string ada_token = make("ada");
    make("eve");
    ASSERT_EQ(as_root("POST", "/api/accounts/revoke", json{{"user", "eve"}}.dump()).status, 200);
    node.reset();
    ASSERT_EQ(std::filesystem::is_symlink(accounts()), linked);
    ASSERT_EQ(testing::read_all(retired()), "retired eve\n") << "beside the file, on its volume";
    const std::string text = testing::read_all(target());
    ASSERT_NE(text.find("\"user\":\"ada\""), std::string::npos);
    for (const Loss& c : losses(text)) {
      SCOPED_TRACE(c.what);
      c.lose();
      const bool had_file = std::filesystem::exists(target());
      expect_refused(c.said);
      EXPECT_EQ(std::filesystem::is_symlink(accounts()), linked);
      EXPECT_EQ(std::filesystem::exists(target()), had_file) << "no accounts file is written in its place";
      if (had_file) {
        EXPECT_EQ(testing::read_all(target()), "");
      }
      if (std::filesystem::exists(retired())) {
        EXPECT_EQ(testing::read_all(retired()), "retired eve\n");
      }
      c.put_back();
    }
    ASSERT_NO_FATAL_FAILURE(start_node());
    EXPECT_TRUE(node->wait_for_text("accounts enabled (1 issued)\n", 1s)) << node->err();
    EXPECT_EQ(http_request(node->port(), "GET", "/api/schema", basic_auth("ada", ada_token), "").status, 200);
    EXPECT_EQ(invite("eve").status, 409);
  }

  bool linked = false;
  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
};

// A link to nothing (the volume not mounted, or its file removed) refuses
// whatever else is there, and nothing is written into the empty mount
// point; an emptied file refuses while the revocations beside it remain.
TEST_F(AccountsFileLostNode, AStartThroughALinkThatCannotFindTheAccountsFileRefusesNamingIt) {
  linked = true;
  std::filesystem::create_symlink(target(), accounts());
  const std::string dangling =
      "--accounts-file " + accounts() + ": a link to " + target() + ", which does not exist; mount the volume it is on";
  // A link to a file not made yet is no first start: the file is made first.
  expect_refused(dangling);
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("vol")));
  write_file(target(), "");
  make_accounts_then_lose([&](const std::string& text) {
    return std::vector<Loss>{
        {"the volume not mounted: its mount point empty",
         [&] {
           std::filesystem::rename(dir.file("vol"), dir.file("vol.away"));
           std::filesystem::create_directories(dir.file("vol"));
         },
         [&] {
           EXPECT_TRUE(std::filesystem::is_empty(dir.file("vol")));
           std::filesystem::remove(dir.file("vol"));
           std::filesystem::rename(dir.file("vol.away"), dir.file("vol"));
         },
         dangling},
        {"its file removed", [&] { std::filesystem::remove(target()); }, [&, text] { write_file(target(), text); },
         dangling},
        {"emptied", [&] { write_file(target(), ""); }, [&, text] { write_file(target(), text); },
         target() + ": empty, but " + retired() + " holds 1 revocations: this node has issued accounts. Restore " +
             target() + " from a backup"},
    };
  });
}

// A plain accounts file removed or emptied while the revocations beside it
// remain: each start refuses, naming it.
TEST_F(AccountsFileLostNode, AStartWhoseAccountsFileIsRemovedOrEmptiedRefusesNamingIt) {
  make_accounts_then_lose([&](const std::string& text) {
    return std::vector<Loss>{
        {"removed", [&] { std::filesystem::remove(target()); }, [&, text] { write_file(target(), text); },
         target() + ": missing, but " + retired() + " holds 1 revocations: this node has issued accounts. Restore " +
             target() + " from a backup"},
        {"emptied", [&] { write_file(target(), ""); }, [&, text] { write_file(target(), text); },
         target() + ": empty, but " + retired() + " holds 1 revocations: this node has issued accounts. Restore " +
             target() + " from a backup"},
    };
  });
}

// With no accounts file and no retirements file the start serves, and the
// first change writes the accounts file.
TEST_F(AccountsFileLostNode, AFirstStartWithNeitherFileServes) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_TRUE(node->wait_for_text("accounts enabled (0 issued)\n", 1s)) << node->err();
  const std::string token = make("ada");
  EXPECT_EQ(token.size(), 67u);
  EXPECT_NE(testing::read_all(accounts()).find("\"user\":\"ada\""), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_EQ(http_request(node->port(), "GET", "/api/schema", basic_auth("ada", token), "").status, 200);
}

}  // namespace
}  // namespace orvel::accounts_file_lost_node
