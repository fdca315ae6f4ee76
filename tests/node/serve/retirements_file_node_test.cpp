// The retirements file beside the accounts file, through the real
// orvel-node: a start whose file lost what the accounts file records of it
// refuses, naming it, and changes nothing; a last line cut by a kill is cut
// off and said on the log; a file that is a link is followed by the
// revocations' appends as by the start's read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

#include "support/op_log_fixture.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel::retirements_file_node {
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

class RetirementsFileNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\n");
  }
  std::string accounts() const { return dir.file("accounts.json"); }
  std::string retired() const { return accounts() + ".retired"; }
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
  // Makes the account and revokes it.
  void make_and_revoke(const std::string& user) {
    const std::string credential = body_json(invite(user)).value("invite", "");
    const size_t colon = credential.find(':');
    HttpReply redeemed = http_request(node->port(), "POST", "/api/accounts/redeem",
                                      basic_auth(credential.substr(0, colon), credential.substr(colon + 1)), "{}");
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    HttpReply revoked = as_root("POST", "/api/accounts/revoke", json{{"user", user}}.dump());
    ASSERT_EQ(revoked.status, 200) << revoked.body;
  }
  // Each name is refused as retired.
  void expect_retired(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      HttpReply r = invite(name);
      EXPECT_EQ(r.status, 409) << name << ": " << r.body;
    }
  }

  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
};

// Two revocations recorded; then, with the node stopped, the file is lost in
// each of these ways: the start refuses, names the file and what to restore,
// and leaves both files as they were; put back, the node starts and the
// names stay retired.
TEST_F(RetirementsFileNode, AStartWhoseFileLostRecordedLinesRefusesNamingIt) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  ASSERT_NO_FATAL_FAILURE(make_and_revoke("eve"));
  ASSERT_NO_FATAL_FAILURE(make_and_revoke("mallory"));
  node.reset();
  const std::string accounts_text = testing::read_all(accounts());
  const std::string retired_text = testing::read_all(retired());
  ASSERT_EQ(retired_text, "retired eve\nretired mallory\n");

  struct Case {
    const char* what;
    std::function<void()> lose;
    std::string said;  // after "orvel-node: {retired}: "
  };
  const std::string gone = dir.file("vol/ACCOUNTS.retired");
  const Case cases[] = {
      {"removed", [&] { std::filesystem::remove(retired()); }, "missing, but " + accounts() + " records 2"},
      {"emptied", [&] { write_file(retired(), ""); }, "holds 0 whole lines, but " + accounts() + " records 2"},
      {"a link to nothing",
       [&] {
         std::filesystem::remove(retired());
         std::filesystem::create_symlink(gone, retired());
       },
       "a link to " + gone + ", which does not exist"},
      {"one line short", [&] { write_file(retired(), "retired eve\n"); },
       "holds 1 whole lines, but " + accounts() + " records 2"},
      {"other lines", [&] { write_file(retired(), "retired eve\nretired malory\n"); },
       "its first 2 lines are not the ones " + accounts() + " recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.lose();
    const bool was_link = std::filesystem::is_symlink(retired());
    const std::string left = was_link ? std::string() : testing::read_all(retired());
    ServingNode refused(args(), dir.path());
    EXPECT_EQ(refused.port(), 0);
    EXPECT_EQ(refused.wait_exit(10s), 1);
    const std::string err = refused.err();
    EXPECT_NE(err.find("orvel-node: " + retired() + ": " + c.said), std::string::npos) << err;
    EXPECT_NE(err.find("restore "), std::string::npos) << err;
    EXPECT_EQ(testing::read_all(accounts()), accounts_text);
    EXPECT_EQ(std::filesystem::is_symlink(retired()), was_link);
    if (!was_link) {
      EXPECT_EQ(testing::read_all(retired()), left);
    }
    std::filesystem::remove(retired());
    write_file(retired(), retired_text);
  }
  ASSERT_NO_FATAL_FAILURE(start_node());
  expect_retired({"eve", "mallory"});
}

// A revocation's append cut by a kill before its line feed: the start cuts
// it off and says what it cut; the whole lines stand.
TEST_F(RetirementsFileNode, ALastLineCutByAKillIsCutOffAndSaidOnTheLog) {
  ASSERT_NO_FATAL_FAILURE(start_node());
  ASSERT_NO_FATAL_FAILURE(make_and_revoke("eve"));
  node.reset();
  std::ofstream(retired(), std::ios::app) << "retired mallo";
  ASSERT_NO_FATAL_FAILURE(start_node());
  EXPECT_NE(node->err().find("accounts: " + retired() +
                             ": cut off a last line left without its line feed by a revocation that never finished "
                             "(13 bytes): \"retired mallo\"\n"),
            std::string::npos)
      << node->err();
  EXPECT_EQ(testing::read_all(retired()), "retired eve\n");
  expect_retired({"eve"});
  EXPECT_EQ(invite("mallo").status, 200);
}

// The file is a link into another directory (a volume of its own): the
// revocations append through it, the link stays a link, and the next start
// reads what they wrote.
TEST_F(RetirementsFileNode, RevocationsAppendThroughALinkAsTheStartReadsIt) {
  std::filesystem::create_directories(dir.file("vol"));
  const std::string target = dir.file("vol/retired");
  write_file(target, "");
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, retired());
  ASSERT_NO_FATAL_FAILURE(start_node());
  ASSERT_NO_FATAL_FAILURE(make_and_revoke("eve"));
  ASSERT_NO_FATAL_FAILURE(make_and_revoke("mallory"));
  EXPECT_TRUE(std::filesystem::is_symlink(retired()));
  EXPECT_EQ(testing::read_all(target), "retired eve\nretired mallory\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_NO_FATAL_FAILURE(start_node());
  expect_retired({"eve", "mallory"});
  // And a start with the link's target gone refuses rather than forget them.
  node.reset();
  std::filesystem::rename(target, target + ".away");
  ServingNode refused(args(), dir.path());
  EXPECT_EQ(refused.wait_exit(10s), 1);
  EXPECT_NE(refused.err().find("a link to " + target + ", which does not exist"), std::string::npos) << refused.err();
}

}  // namespace
}  // namespace orvel::retirements_file_node
