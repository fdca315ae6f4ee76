// A push is held to its pusher's grants as they stand when the pre-receive
// hook runs, not as they stood when the push began: through the real
// orvel-node on loopback, a proposal push whose pack is held part way while
// the pusher's account is revoked, or while the pusher's ACL line is lowered
// to another repository's read, is refused with no ref and no review; the
// same push with nothing changed lands with its review.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using http::testing::ProgramResult;
using http::testing::RunningProgram;
using nlohmann::json;
using testing::basic_auth;
using testing::git;
using testing::git_out;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

const std::string kNoObject(40, '0');

std::string receive_pack_line(const std::string& payload) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", payload.size() + 4);
  return std::string(length, 4) + payload;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Whether a child of `parent` runs git http-backend: the node has admitted a
// git request and handed it to git.
bool runs_http_backend(pid_t parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    const std::string cmdline = testing::proc_text_at(it->path() / "cmdline");
    if (cmdline.find("http-backend") != std::string::npos) return true;
  }
  return false;
}

// A smart-HTTP receive-pack request sent as a slow client sends it: its head
// and the first part of its body, then, when the test says so, the rest.
class HeldUpload {
 public:
  HeldUpload(uint16_t port, const std::string& head, const std::string& body, size_t first_part) : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_) send_all(head + body_.substr(0, first_part));
    sent_ = first_part;
  }
  HeldUpload(const HeldUpload&) = delete;
  HeldUpload& operator=(const HeldUpload&) = delete;
  ~HeldUpload() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  // Sends the rest and reads the answer until the node closes (the request
  // asked for "Connection: close").
  std::string finish() {
    send_all(body_.substr(sent_));
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
  }

 private:
  void send_all(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string body_;
  size_t sent_ = 0;
};

// A platform node with an ACL and accounts: root writes team/site, pat (an
// operator of the auth file) may propose to it by an ACL line, ada by an
// account grant.
class PushGrantNode : public ::testing::Test {
 public:
  void SetUp() override {
    write_file(dir.file("auth"), "root:op-token\npat:pat-token\n");
    write_file(dir.file("acl"), acl_text("pat team/site propose"));
    write_file(dir.file("keys"), "ops/alice " + testing::Signer(21).public_hex() + "\n");
    root = dir.file("repos");
    node = std::make_unique<ServingNode>(
        std::vector<std::string>{root, "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                                 "--accounts-file", dir.file("accounts.json"), "--keys-file", dir.file("keys"),
                                 "--create", "team/site.git", "--create", "other/repo.git"},
        dir.path());
    ASSERT_NE(node->port(), 0) << node->err();

    HttpReply invited = as_root("POST", "/api/accounts/invite",
                                json{{"user", "ada"}, {"grants", {"team/site propose"}}}.dump());
    ASSERT_EQ(invited.status, 200) << invited.body;
    const std::string credential = json::parse(invited.body)["invite"];
    const size_t colon = credential.find(':');
    HttpReply redeemed = testing::http_request(node->port(), "POST", "/api/accounts/redeem",
                                               basic_auth(credential.substr(0, colon), credential.substr(colon + 1)),
                                               "{}");
    ASSERT_EQ(redeemed.status, 200) << redeemed.body;
    ada_token = json::parse(redeemed.body)["token"];

    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    write_file(work + "/README", "base\n");
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", "base"});
    main = git_out(work, {"rev-parse", "HEAD"});
    ProgramResult pushed = git(work, {"-c", "http.extraHeader=Authorization: Basic " + base64_encode("root:op-token"),
                                      "push", "-q", url(), "HEAD:refs/heads/main"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }

  static std::string acl_text(const std::string& pat_line) {
    return "root @node write\nroot team/site write\n" + pat_line + "\n";
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()) + "/team/site.git"; }

  HttpReply as_root(const std::string& method, const std::string& target, const std::string& body = {}) {
    return testing::http_request(node->port(), method, target, basic_auth("root", "op-token"), body);
  }

  // A commit on main with `size` bytes of its own, and the receive-pack
  // request body proposing it as `ref`: the command, a flush, the pack.
  std::string proposal_body(const std::string& topic, const std::string& ref, size_t size) {
    git_out(work, {"checkout", "-q", "--detach", main});
    std::string content;
    for (size_t i = 0; content.size() < size; ++i) content += topic + " line " + std::to_string(i) + "\n";
    write_file(work + "/" + topic + ".txt", content);
    git_out(work, {"add", "-A"});
    git_out(work, {"commit", "-q", "-m", topic});
    const std::string commit = git_out(work, {"rev-parse", "HEAD"});
    RunningProgram packer({"git", "-C", work, "pack-objects", "--revs", "--stdout", "-q"});
    EXPECT_TRUE(packer.write_stdin(commit + "\n^" + main + "\n"));
    ProgramResult pack = packer.wait();
    EXPECT_EQ(pack.status, 0) << pack.err;
    return receive_pack_line(kNoObject + " " + commit + " " + ref + std::string(1, '\0') + "report-status\n") + "0000" +
           pack.out;
  }

  std::string request_head(const std::string& user, const std::string& secret, size_t length) const {
    return "POST /team/site.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node->port()) +
           "\r\nAuthorization: Basic " + base64_encode(user + ":" + secret) +
           "\r\nContent-Type: application/x-git-receive-pack-request\r\n"
           "Accept: application/x-git-receive-pack-result\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }

  json view() {
    HttpReply r = as_root("GET", "/api/view");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Whether the view holds the review a push to refs/for/main/<user>/<topic> opens.
  bool review_open(const std::string& user, const std::string& topic) {
    json v = view();
    return v.is_object() && v.contains("reviews") && v["reviews"].contains("for-main-" + user + "-" + topic);
  }

  bool git_holds(const std::string& ref) {
    return git(root + "/team/site.git", {"rev-parse", "--verify", "-q", ref}).status == 0;
  }

  ScratchDir dir;
  std::string root;
  std::string work;
  std::string main;
  std::string ada_token;
  std::unique_ptr<ServingNode> node;
};

TEST_F(PushGrantNode, AProposalLandsOnlyIfItsPusherMayStillProposeWhenTheHookRuns) {
  struct Case {
    std::string name;
    std::string user;
    std::function<std::string(PushGrantNode&)> secret;
    std::function<void(PushGrantNode&)> while_uploading;  // nothing: the grants stay as they are
    bool lands;
  };
  const std::vector<Case> cases = {
      {"account, nothing changes", "ada", [](PushGrantNode& t) { return t.ada_token; }, nullptr, true},
      {"ACL line, nothing changes", "pat", [](PushGrantNode&) { return std::string("pat-token"); }, nullptr, true},
      {"account revoked", "ada", [](PushGrantNode& t) { return t.ada_token; },
       [](PushGrantNode& t) {
         HttpReply revoked = t.as_root("POST", "/api/accounts/revoke", R"({"user":"ada"})");
         ASSERT_EQ(revoked.status, 200) << revoked.body;
         ASSERT_EQ(json::parse(revoked.body)["account_revoked"], true);
       },
       false},
      {"ACL line lowered to another repository's read", "pat",
       [](PushGrantNode&) { return std::string("pat-token"); },
       [](PushGrantNode& t) {
         const size_t before = occurrences(t.node->err(), "acl: reloaded");
         write_file(t.dir.file("acl"), acl_text("pat other/repo read"));
         // The node reads the file again as it takes its next request.
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (occurrences(t.node->err(), "acl: reloaded") == before && std::chrono::steady_clock::now() < deadline) {
           testing::http_request(t.node->port(), "GET", "/healthz");
           std::this_thread::sleep_for(10ms);
         }
         ASSERT_GT(occurrences(t.node->err(), "acl: reloaded"), before) << t.node->err();
       },
       false},
  };
  int topic = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "t" + std::to_string(++topic);
    const std::string ref = "refs/for/main/" + c.user + "/" + name;
    const std::string body = proposal_body(name, ref, 256 * 1024);
    HeldUpload upload(node->port(), request_head(c.user, c.secret(*this), body.size()), body, body.size() / 2);
    ASSERT_TRUE(upload.connected());
    // The node has checked the pusher's grants and git is taking the pack.
    const auto admitted_by = std::chrono::steady_clock::now() + 30s;
    while (!runs_http_backend(node->pid()) && std::chrono::steady_clock::now() < admitted_by)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(runs_http_backend(node->pid())) << node->err();
    if (c.while_uploading) {
      ASSERT_NO_FATAL_FAILURE(c.while_uploading(*this));
    }
    const std::string answer = upload.finish();

    // git took the pack and asked the hook, whose answer decides.
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer << node->err();
    EXPECT_NE(answer.find("unpack ok"), std::string::npos) << answer;
    if (c.lands) {
      EXPECT_NE(answer.find("ok " + ref), std::string::npos) << answer;
      EXPECT_TRUE(git_holds(ref));
      EXPECT_TRUE(review_open(c.user, name));
    } else {
      EXPECT_NE(answer.find("ng " + ref), std::string::npos) << answer;
      EXPECT_FALSE(git_holds(ref));
      EXPECT_FALSE(review_open(c.user, name));
    }
  }
}

}  // namespace
}  // namespace orvel
