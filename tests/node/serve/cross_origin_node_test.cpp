// Writes from another origin against the real orvel-node: every state-changing
// route refuses a foreign Origin before its handler reads the body, whether
// the caller presents Basic credentials or a session cookie with a text/plain
// body (what a form on another site can send), and nothing changes on disk,
// in the accounts store or in the log. Requests from the node's own origin,
// and requests without Origin (git, scripts), still go through.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::http_request;
using testing::HttpReply;
using testing::read_file;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

constexpr const char* kForeign = "https://evil.example";
constexpr const char* kCrossOriginJson = R"({"error":"cross-origin write refused"})";

// A platform node with accounts and an ACL over a root holding team/site.git;
// "root" holds @node write. One node serves every case of a test.
class CrossOriginNode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.file("keys"), "");
    write_file(dir.file("auth"), "root:op-token\n");
    write_file(dir.file("acl"), "root @node write\n");
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{root(), "0", "--keys-file", dir.file("keys"), "--auth-file", dir.file("auth"),
                                 "--acl-file", dir.file("acl"), "--accounts-file", dir.file("accounts.json"),
                                 "--create", "team/site.git"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
  }

  std::string root() const { return dir.file("repos"); }
  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(node->port()); }
  Headers basic() const { return {{"Authorization", "Basic " + base64_encode("root:op-token")}}; }

  // The "name=value" of a new session of root, signed in through the form.
  std::string session_cookie() {
    HttpReply r = http_request(node->port(), "POST", "/signin",
                               {{"Content-Type", "application/x-www-form-urlencoded"}}, "user=root&secret=op-token");
    EXPECT_EQ(r.status, 303) << r.body;
    std::string cookie = r.header("Set-Cookie").value_or("");
    return cookie.substr(0, cookie.find(';'));
  }

  HttpReply call(const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body = {}) {
    return http_request(node->port(), method, target, headers, body);
  }

  // What a refused write must leave as it was.
  struct State {
    std::string log;
    bool accounts_file = false;
    std::string accounts;
    bool evil_repo = false;
    bool evil_workspace = false;
    std::string site_refs;
    bool operator==(const State&) const = default;
  };
  State state() {
    State s;
    s.log = call("GET", "/api/log", basic()).body;
    s.accounts_file = fs::exists(dir.file("accounts.json"));
    if (s.accounts_file) s.accounts = read_file(dir.file("accounts.json"));
    s.evil_repo = fs::exists(root() + "/team/evil.git");
    s.evil_workspace = fs::exists(root() + "/.orvel/workspaces/team/site/evil");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root() + "/team/site.git/refs", ec)) {
      s.site_refs += e.path().string() + "\n";
    }
    return s;
  }

  ScratchDir dir;
  std::unique_ptr<ServingNode> node;
};

TEST_F(CrossOriginNode, EveryWriteFromAnotherOriginIsRefusedAndChangesNothing) {
  const std::string cookie = session_cookie();
  ASSERT_FALSE(cookie.empty());
  const State before = state();

  enum class Answer { Json, SigninNotice, WriteNotice };
  struct Route {
    std::string method;
    std::string target;
    std::string body;
    Answer answer;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/repo", R"({"name":"team/evil.git"})", Answer::Json},
      {"POST", "/api/workspace", R"({"repo":"team/site","name":"evil"})", Answer::Json},
      {"POST", "/api/workspace/archive", R"({"repo":"team/site","name":"evil"})", Answer::Json},
      {"POST", "/api/submit", "{}", Answer::Json},
      {"POST", "/api/submit-batch", "{}", Answer::Json},
      {"POST", "/api/appeal", "{}", Answer::Json},
      {"POST", "/api/queue/run", "{}", Answer::Json},
      {"POST", "/api/prepare", "{}", Answer::Json},
      {"POST", "/api/accounts/invite", R"({"grants":["team/site read"]})", Answer::Json},
      {"POST", "/api/accounts/revoke", R"({"user":"root"})", Answer::Json},
      {"POST", "/api/signout", "", Answer::Json},
      {"POST", "/api/access/challenge", "{}", Answer::Json},
      {"POST", "/api/access", "{}", Answer::Json},
      {"PUT", "/api/repo", R"({"name":"team/evil.git"})", Answer::Json},
      {"DELETE", "/api/accounts/root", "", Answer::Json},
      {"POST", "/team/site.git/git-receive-pack", "0000", Answer::Json},
      {"POST", "/signin", "user=root&secret=op-token", Answer::SigninNotice},
      {"POST", "/account/token", "", Answer::WriteNotice},
      {"POST", "/join", "i=x&k=y", Answer::WriteNotice},
      {"POST", "/people", "", Answer::WriteNotice},
      {"POST", "/", "", Answer::WriteNotice},
  };
  struct Credential {
    const char* what;
    Headers headers;
  };
  const std::vector<Credential> credentials = {
      {"Basic", basic()},
      {"session cookie, text/plain", {{"Cookie", cookie}, {"Content-Type", "text/plain"}}},
  };
  for (const Credential& credential : credentials) {
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(credential.what) + ": " + route.method + " " + route.target);
      Headers headers = credential.headers;
      headers.push_back({"Origin", kForeign});
      HttpReply r = call(route.method, route.target, headers, route.body);
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_FALSE(r.header("Set-Cookie")) << "a refused sign-in or sign-out set a cookie";
      switch (route.answer) {
        case Answer::Json:
          EXPECT_EQ(r.body, kCrossOriginJson);
          EXPECT_EQ(r.header("Content-Type"), "application/json");
          break;
        case Answer::SigninNotice:
          EXPECT_NE(r.body.find("Cross-origin sign-in refused"), std::string::npos) << r.body;
          EXPECT_NE(r.body.find(kForeign), std::string::npos) << "the notice names the origin found";
          break;
        case Answer::WriteNotice:
          EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
          EXPECT_NE(r.body.find("Cross-origin write refused"), std::string::npos) << r.body;
          break;
      }
    }
  }
  EXPECT_TRUE(state() == before) << "a refused write changed the log, the accounts, a repository or a workspace";
  // The session the refused sign-out named is still live.
  EXPECT_EQ(call("GET", "/api/accounts", {{"Cookie", cookie}}).status, 200);
}

// The node's own origin and a request without Origin go through, on a route
// that a foreign origin could not reach before, and with either credential.
TEST_F(CrossOriginNode, WritesFromTheOwnOriginOrWithoutOriginStillWork) {
  const std::string cookie = session_cookie();
  struct Case {
    const char* what;
    Headers headers;
    std::string target;
    std::string body;
    int status;
  };
  Headers own_basic = basic();
  own_basic.push_back({"Origin", own_origin()});
  const std::vector<Case> cases = {
      {"own origin, Basic", own_basic, "/api/repo", R"({"name":"team/one.git"})", 201},
      {"no Origin, Basic", basic(), "/api/repo", R"({"name":"team/two.git"})", 201},
      {"own origin, session cookie, text/plain",
       {{"Cookie", cookie}, {"Content-Type", "text/plain"}, {"Origin", own_origin()}},
       "/api/repo",
       R"({"name":"team/three.git"})",
       201},
      {"own origin, accounts", own_basic, "/api/accounts/invite", R"({"grants":["team/site read"]})", 200},
      // Only the scheme differs: not this node's origin.
      {"https for an http node", {{"Authorization", basic()[0].second}, {"Origin", "https://127.0.0.1:" +
                                                                                     std::to_string(node->port())}},
       "/api/repo", R"({"name":"team/four.git"})", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = call("POST", c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_TRUE(fs::exists(root() + "/team/one.git"));
  EXPECT_TRUE(fs::exists(root() + "/team/two.git"));
  EXPECT_TRUE(fs::exists(root() + "/team/three.git"));
  EXPECT_FALSE(fs::exists(root() + "/team/four.git"));
  // A read from another origin is not a write: it is answered as ever.
  Headers foreign_read = basic();
  foreign_read.push_back({"Origin", kForeign});
  EXPECT_EQ(call("GET", "/api/repos", foreign_read).status, 200);
}

}  // namespace
}  // namespace orvel
