// The real orvel-node serving git on loopback: repositories created and
// adopted at start, clone, fetch and push by a real git client, grants,
// the addresses git never reaches, and request bodies the node never holds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "node/http/http_test_support.h"
#include "support/op_log_fixture.h"
#include "support/git_client.h"
#include "support/serving_node.h"
#include "support/text_fixture.h"

namespace orvel {
namespace {

using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;
using http::testing::ProgramResult;
using http::testing::run_program;

using testing::git;

std::string head_of(const std::string& dir, const std::string& ref = "HEAD") {
  ProgramResult r = git(dir, {"rev-parse", "--verify", "-q", ref});
  return r.status == 0 ? r.out.substr(0, 40) : "";
}

std::string commit_in(const std::string& dir, const std::string& text) {
  write_file(dir + "/file.txt", text);
  EXPECT_EQ(git(dir, {"add", "-A"}).status, 0);
  EXPECT_EQ(git(dir, {"commit", "-q", "-m", text}).status, 0);
  return head_of(dir);
}

TEST(GitNode, CreatesAdoptsAndServesCloneFetchAndPush) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  // A repository made outside the node, before it starts: adopted.
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/old/kept.git"}).status, 0);
  ServingNode node({root, "0", "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("adopted 1 repositories already on disk\n"), std::string::npos) << node.err();
  EXPECT_NE(node.err().find("created team/site.git\n"), std::string::npos) << node.err();
  struct stat st {};
  ASSERT_EQ(::stat((root + "/old/kept.git/hooks/pre-receive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string url = "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";

  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  const std::string first = commit_in(work, "one");
  ProgramResult pushed = git(work, {"push", url, "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(head_of(root + "/team/site.git", "refs/heads/main"), first);

  const std::string copy = dir.file("copy");
  ProgramResult cloned = git("", {"clone", "-q", url, copy});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(head_of(copy), first);
  const std::string second = commit_in(work, "two");
  ASSERT_EQ(git(work, {"push", "-q", url, "main"}).status, 0);
  ASSERT_EQ(git(copy, {"fetch", "-q"}).status, 0);
  EXPECT_EQ(head_of(copy, "origin/main"), second);

  // A git-only node answers the repository endpoints as a node without the platform.
  testing::HttpReply repos = testing::http_request(node.port(), "GET", "/api/repos", {}, "");
  EXPECT_EQ(repos.status, 503);
}

TEST(GitNode, DotNamesAndTheDataDirectoryAreNeverServed) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  ASSERT_EQ(git("", {"init", "-q", "--bare", root + "/.orvel/stash.git"}).status, 0);
  ServingNode node({root, "0"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  for (const char* target : {"/.orvel/stash.git/info/refs?service=git-upload-pack", "/.orvel/stash.git/HEAD",
                             "/x/../.orvel/stash.git/info/refs", "/team/.hidden.git/info/refs"}) {
    SCOPED_TRACE(target);
    testing::HttpReply reply = testing::http_request(node.port(), "GET", target, {}, "");
    EXPECT_EQ(reply.status, 404);
  }
  EXPECT_NE(node.err().find("orvel-node serving"), std::string::npos);
  EXPECT_EQ(node.err().find("stash"), std::string::npos);  // never adopted
}

TEST(GitNode, GrantsDecideWhoClonesAndWhoPushes) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  write_file(dir.file("auth"), "reader:r-secret\nwriter:w-secret\n");
  write_file(dir.file("acl"), "reader team/site read\nwriter team/site propose\n");
  ServingNode node({root, "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"), "--create",
                    "team/site.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  auto url = [&](const std::string& who) {
    return "http://" + who + "@127.0.0.1:" + std::to_string(node.port()) + "/team/site.git";
  };
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  const std::string first = commit_in(work, "one");

  ProgramResult refused = git(work, {"push", url("reader:r-secret"), "main"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("no write grant for repository team/site"), std::string::npos) << refused.err;
  EXPECT_EQ(head_of(root + "/team/site.git", "refs/heads/main"), "");

  ProgramResult pushed = git(work, {"push", url("writer:w-secret"), "main"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  ProgramResult cloned = git("", {"clone", "-q", url("reader:r-secret"), dir.file("copy")});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(head_of(dir.file("copy")), first);

  ProgramResult stranger = git("", {"clone", "-q", url("writer:wrong"), dir.file("nope")});
  EXPECT_NE(stranger.status, 0);

  // The advertisement follows the service as git decodes it.
  auto advertisement = [&](const std::string& who, const std::string& query) {
    return run_program({"curl", "-s", "-w", "\n%{http_code}", url(who) + "/info/refs?" + query}).out;
  };
  EXPECT_EQ(advertisement("reader:r-secret", "service=git%2dreceive-pack"),
            "no write grant for repository team/site\n\n403");
  EXPECT_NE(advertisement("writer:w-secret", "service=git-receive-pack").find("# service=git-receive-pack\n"),
            std::string::npos);
  EXPECT_EQ(advertisement("writer:w-secret", "service=git-receive-pack-x"),
            "unsupported git service: git asks for service=git-upload-pack or service=git-receive-pack\n\n403");
}

// A clone address opened in a browser leads to the repository's page, the
// same answer whether the repository exists or not and whoever asks; the
// page then answers as it answers any reader. git's own requests at the
// same address are served as before.
TEST(GitNode, TheCloneAddressInABrowserLeadsToTheRepositoryPage) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  write_file(dir.file("auth"), "reader:r-secret\nother:o-secret\n");
  write_file(dir.file("acl"), "reader team/site read\n");
  ServingNode node({root, "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"), "--create",
                    "team/site.git"},
                   dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::vector<std::pair<std::string, std::string>> browser = {{"Accept", "text/html"}};
  auto as = [&](const std::string& user, const std::string& secret) {
    std::vector<std::pair<std::string, std::string>> h = browser;
    const auto auth = testing::basic_auth(user, secret);
    h.insert(h.end(), auth.begin(), auth.end());
    return h;
  };

  struct Case {
    std::string method, target, location;
  };
  const Case cases[] = {
      {"GET", "/team/site.git", "/r/team/site"},
      {"GET", "/team/site.git/", "/r/team/site"},
      {"HEAD", "/team/site.git?tab=code", "/r/team/site"},
      {"GET", "/team/none.git", "/r/team/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    for (const auto& headers : {browser, as("reader", "r-secret"), as("other", "o-secret")}) {
      testing::HttpReply r = testing::http_request(node.port(), c.method, c.target, headers, "");
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(r.header("Location").value_or(""), c.location);
      EXPECT_EQ(r.body, "");
    }
  }
  // The pages keep their own read rule: a repository the reader may not
  // read looks like one that does not exist.
  EXPECT_EQ(testing::http_request(node.port(), "GET", "/r/team/site", as("reader", "r-secret"), "").status, 200);
  for (const std::string target : {"/r/team/site", "/r/team/none"}) {
    testing::HttpReply r = testing::http_request(node.port(), "GET", target, as("other", "o-secret"), "");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_NE(r.body.find("<title>orvel: No repository here</title>"), std::string::npos) << target;
  }
  // A path that names no repository is still no git request.
  EXPECT_EQ(testing::http_request(node.port(), "GET", "/a/b/c.git", as("reader", "r-secret"), "").body,
            "no such repository\n");

  const std::string clone = dir.file("clone");
  ProgramResult cloned = git("", {"clone", "-q", "http://reader:r-secret@127.0.0.1:" + std::to_string(node.port()) +
                                                     "/team/site.git",
                                  clone});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
}

// Every repository the node makes is reachable by git over HTTP whatever its
// owner is called: git's own requests win over the profile pages (/p/...),
// the API (/api/...) and its internal hook endpoint, and a push's body
// streams to git however small the API's body limit is. The pages and
// endpoints whose addresses those owners' names begin keep answering.
TEST(GitNode, RepositoriesUnderThePagesOwnPrefixesArePushedAndCloned) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  write_file(dir.file("auth"), "alice:a-secret\n");
  write_file(dir.file("acl"), "alice * own\nalice @node write\n");
  write_file(dir.file("keys"), "");
  const std::vector<std::string> repos = {"p/a", "api/a", "api/git-update", "r/a"};
  std::vector<std::string> args = {root,         "0", "--auth-file", dir.file("auth"), "--acl-file", dir.file("acl"),
                                   "--keys-file", dir.file("keys"), "--api-body-limit", "4096"};
  for (const std::string& repo : repos) {
    args.push_back("--create");
    args.push_back(repo + ".git");
  }
  ServingNode node(args, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string base = "http://alice:a-secret@127.0.0.1:" + std::to_string(node.port()) + "/";

  // 64 KiB git cannot compress: the push's pack is many times the API's limit.
  std::mt19937 noise(7);
  std::string payload(64 * 1024, '\0');
  for (char& c : payload) c = static_cast<char>(noise());
  for (size_t i = 0; i < repos.size(); ++i) {
    const std::string& repo = repos[i];
    SCOPED_TRACE(repo);
    const std::string work = dir.file("work" + std::to_string(i));
    ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
    write_file(work + "/noise.bin", payload);
    const std::string pushed_head = commit_in(work, "into " + repo);
    ProgramResult pushed = git(work, {"push", base + repo + ".git", "main"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(head_of(root + "/" + repo + ".git", "refs/heads/main"), pushed_head);
    const std::string copy = dir.file("copy" + std::to_string(i));
    ProgramResult cloned = git("", {"clone", "-q", base + repo + ".git", copy});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(head_of(copy), pushed_head);
  }

  const auto alice = testing::basic_auth("alice", "a-secret");
  auto get = [&](const std::string& target) { return testing::http_request(node.port(), "GET", target, alice, ""); };
  const nlohmann::json listed = nlohmann::json::parse(get("/api/repos").body, nullptr, false);
  for (const std::string& repo : repos) {
    EXPECT_NE(listed.dump().find("\"" + repo + ".git\""), std::string::npos) << listed.dump();
    EXPECT_EQ(get("/r/" + repo).status, 200) << repo;
  }
  EXPECT_EQ(get("/api/view").status, 200);
  testing::HttpReply profile = get("/p/alice");
  EXPECT_EQ(profile.status, 200);
  EXPECT_NE(profile.body.find("<html"), std::string::npos);
  testing::HttpReply hook = get("/api/git-update");
  EXPECT_EQ(hook.status, 403);
  EXPECT_EQ(hook.body, "{\"error\":\"internal endpoint\"}\n");
}

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct StreamedAnswer {
  int status = 0;
  std::string body;
  long peak_growth_kib = 0;  // the node's largest VmRSS growth while the body streamed
};

// Sends `head` and then body bytes from `next_piece` (called with the bytes
// sent so far; empty ends the body) on one connection, as fast as the node
// takes them, while the main thread samples the node's resident memory and
// reads its answer (status line, headers, a Content-Length body).
StreamedAnswer stream_request(const ServingNode& node, const std::string& head,
                              const std::function<std::string(uint64_t)>& next_piece) {
  StreamedAnswer answer;
  const long baseline = rss_kib(node.pid());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(node.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto send_all = [&](const std::string& bytes) {
      for (size_t at = 0; at < bytes.size();) {
        if (stop) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
      return true;
    };
    if (!send_all(head)) return;
    for (uint64_t sent = 0;;) {
      std::string piece = next_piece(sent);
      if (piece.empty() || !send_all(piece)) return;
      sent += piece.size();
    }
  });
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    answer.peak_growth_kib = std::max(answer.peak_growth_kib, rss_kib(node.pid()) - baseline);
    const size_t head_end = raw.find("\r\n\r\n");
    const size_t length_at = raw.substr(0, head_end).find("\r\nContent-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos) {
      const size_t length = std::stoul(raw.substr(length_at + 18));
      if (raw.size() >= head_end + 4 + length) {
        answer.status = std::stoi(raw.substr(9, 3));
        answer.body = raw.substr(head_end + 4, length);
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // An answer framed otherwise ends with the connection.
      if (raw.size() >= 12 && raw.starts_with("HTTP/1.1 ")) answer.status = std::stoi(raw.substr(9, 3));
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  stop = true;
  writer.join();
  ::close(fd);
  return answer;
}

TEST(GitNode, AFetchBodyIsBoundedAndNeverHeldWhole) {
  // 1 GiB offered to git-upload-pack by a caller under no quota, declared up
  // front or chunked: the node passes it on as it comes or refuses it, and
  // never holds it.
  ScratchDir dir;
  ServingNode node({dir.file("repos"), "0", "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  constexpr uint64_t kOffered = 1ull << 30;
  const std::string start = "POST /team/site.git/git-upload-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/x-git-upload-pack-request\r\n";
  const std::string zeros(1 << 20, '\0');

  StreamedAnswer declared = stream_request(
      node, start + "Content-Length: " + std::to_string(kOffered) + "\r\n\r\n",
      [&](uint64_t sent) { return sent < kOffered ? zeros : std::string(); });
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "fetch refused: 1073741824 bytes of negotiation, and this node's limit is 33554432 "
                           "bytes per request\n");
  EXPECT_LT(declared.peak_growth_kib, 200 * 1024);

  // git itself stops reading a negotiation at its own buffer size (10 MiB),
  // below the node's bound; whichever ends it, the body is not held.
  const std::string chunk = "100000\r\n" + zeros + "\r\n";
  StreamedAnswer chunked = stream_request(node, start + "Transfer-Encoding: chunked\r\n\r\n", [&](uint64_t sent) {
    return sent < kOffered ? chunk : std::string();
  });
  EXPECT_NE(chunked.status, 0);
  EXPECT_LT(chunked.peak_growth_kib, 200 * 1024);

  // The node serves on.
  EXPECT_EQ(testing::http_request(node.port(), "GET", "/team/site.git/info/refs?service=git-upload-pack").status,
            200);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The text of /proc/<pid>/<what>, or "" when it cannot be read: a process
// that ends while it is read fails the read, and read_file gives what it got
// instead of throwing.
std::string proc_text(const std::string& pid, const char* what) {
  return testing::read_file("/proc/" + pid + "/" + what);
}

// The processes (other than this one) whose environment holds `needle` and
// whose command line holds `command` ("" for any): the node's git children
// carry the repository root in GIT_PROJECT_ROOT.
std::vector<pid_t> processes_of(const std::string& needle, const std::string& command = "") {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
    if (!command.empty() && proc_text(pid, "cmdline").find(command) == std::string::npos) continue;
    if (proc_text(pid, "environ").find(needle) != std::string::npos) out.push_back(std::stoi(pid));
  }
  return out;
}

std::vector<std::string> quarantines(const std::string& repo) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(repo + "/objects")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("incoming-") || name.starts_with("tmp_objdir-incoming-")) out.push_back(name);
  }
  return out;
}

// A node killed with SIGKILL in the middle of a push takes every git process
// it started along (http-backend, receive-pack, the unpacker held stopped),
// and the next start removes the quarantine that push left.
TEST(GitNode, AKilledNodeTakesItsGitAlongAndTheNextStartRemovesTheQuarantine) {
  ScratchDir dir;
  const std::string root = dir.file("repos");
  const std::string repo = root + "/team/site.git";
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  {
    // Incompressible, so that the unpacker runs long enough to be caught.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(48 << 20, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    write_file(work + "/big.bin", bytes);
  }
  ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
  ASSERT_EQ(git(work, {"commit", "-q", "-m", "big"}).status, 0);

  std::optional<ServingNode> node;
  node.emplace(std::vector<std::string>{root, "0", "--create", "team/site.git"}, dir.path());
  ASSERT_NE(node->port(), 0) << node->err();
  const std::string url = "http://127.0.0.1:" + std::to_string(node->port()) + "/team/site.git";
  std::thread push([&] { git(work, {"push", "-q", url, "main"}); });
  // Should an assertion end the test early, the node goes first, so the
  // push ends and is joined instead of ending the whole test program.
  struct JoinPush {
    std::thread& push;
    std::optional<ServingNode>& node;
    ~JoinPush() {
      if (!push.joinable()) return;
      node.reset();
      push.join();
    }
  } join_push{push, node};

  // Hold the push inside the node: stop its unpacker once it runs.
  std::vector<pid_t> unpacker;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (unpacker.empty() && std::chrono::steady_clock::now() < deadline) {
    unpacker = processes_of("GIT_PROJECT_ROOT=" + root, "unpack-objects");
    if (unpacker.empty()) unpacker = processes_of("GIT_PROJECT_ROOT=" + root, "index-pack");
  }
  ASSERT_EQ(unpacker.size(), 1u) << "the push never reached its unpacker";
  ASSERT_EQ(::kill(unpacker[0], SIGSTOP), 0);
  // The rest of the push's git processes are held too: a receive-pack left
  // running could meet a closed pipe once the node is gone and remove its
  // quarantine itself (git does on SIGPIPE) before the group's SIGKILL, and
  // then the next start would have nothing left to remove.
  const std::vector<pid_t> held = processes_of("GIT_PROJECT_ROOT=" + root);
  EXPECT_FALSE(held.empty());
  for (pid_t pid : held) ::kill(pid, SIGSTOP);
  EXPECT_FALSE(quarantines(repo).empty());

  ASSERT_EQ(::kill(node->pid(), SIGKILL), 0);
  node->wait_exit(std::chrono::seconds(10));
  const auto killed = std::chrono::steady_clock::now();
  std::vector<pid_t> left = processes_of("GIT_PROJECT_ROOT=" + root);
  while (!left.empty() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_of("GIT_PROJECT_ROOT=" + root);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " git processes of the killed node still run, the first " << left[0];
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
  }
  push.join();
  node.reset();

  const std::vector<std::string> left_behind = quarantines(repo);
  ASSERT_EQ(left_behind.size(), 1u);
  node.emplace(std::vector<std::string>{root, "0"}, dir.path());
  ASSERT_NE(node->port(), 0) << node->err();
  EXPECT_NE(node->err().find("orvel: removed team/site.git/objects/" + left_behind[0] +
                             ", left by a push that never finished\n"),
            std::string::npos)
      << node->err();
  EXPECT_TRUE(quarantines(repo).empty());
  EXPECT_EQ(head_of(repo, "refs/heads/main"), "");  // the cut push moved nothing
}

}  // namespace
}  // namespace orvel
