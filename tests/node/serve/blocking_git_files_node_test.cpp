// What lies in a repository's files can neither end nor hang the real
// orvel-node:
//   - packed-refs rewritten in place (truncated and written again, as `cp`
//     or `rsync --inplace` do) while signed SetRefs land: the node serves
//     throughout;
//   - a FIFO where git reads a file (packed-refs, which the node reads
//     itself, or config, which only git reads): /readyz and a SetRef on that
//     repository are answered within the repository bound, the repository a
//     finding of its own, no git of it left running; /healthz, /api/view and
//     another repository's SetRef are answered from another address while
//     300 pollers from three more give up on their polls; readiness comes
//     back once the FIFO is gone;
//   - a file that is no ref under a new name (a lock a killed git left, a
//     dot file) refuses the SetRef that git could not apply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "node/platform/decider_fixture.h"
#include "oplog/content_hash.h"
#include "support/descriptor_limit.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/raw_http.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The node's repository bound (repos/repo_time_bound.h) and the time a
// killed git is given to go, with room for a loaded sanitizer build.
constexpr auto kAnsweredWithin = 10s + 3s + 15s;

class BlockingGitFiles : public ::testing::Test {
 protected:
  BlockingGitFiles() : writer(43) {}

  void SetUp() override {
    raise_descriptor_limit();
    root = dir.file("repos");
    fs::create_directories(root + "/team");
    work = dir.file("work");
    ASSERT_EQ(git("", {"init", "-q", "-b", "main", work}).status, 0);
    git(work, {"commit", "-q", "--allow-empty", "-m", "one"});
    commit = git_out(work, {"rev-parse", "HEAD"});
    for (const char* name : {"app", "other"}) {
      const std::string repo = root + "/team/" + name + ".git";
      ASSERT_EQ(git("", {"init", "-q", "--bare", repo}).status, 0);
      ASSERT_EQ(git(work, {"push", "-q", repo, commit + ":refs/heads/main"}).status, 0);
    }
    app = root + "/team/app.git";
    write_file(dir.file("keys"), "ww " + writer.public_hex() + "\n");
    node = std::make_unique<ServingNode>(std::vector<std::string>{root, "0", "--keys-file", dir.file("keys")},
                                         dir.path());
    ASSERT_NE(node->port(), 0) << node->err();
    // The start recorded git's refs in the log: the two agree.
    ASSERT_EQ(http_request(node->port(), "GET", "/readyz").status, 200);
  }

  // Each test sets a ref once: the op's previous value is none.
  std::string envelope(const std::string& repo, const std::string& ref) {
    ViewOp op;
    op.kind = op::SetRef{"team/" + repo + ".git:" + ref, *parse_git_oid(commit), std::nullopt};
    return submit_envelope(writer, "ww", op);
  }
  // A signed SetRef of `ref` in team/<repo>.git to the commit, sent from
  // the loopback address `source`.
  RawExchange submit_from(const std::string& source, const std::string& repo, const std::string& ref,
                          std::chrono::milliseconds deadline = 120s) {
    const std::string body = envelope(repo, ref);
    const std::string request = "POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    return raw_exchange(node->port(), request, source, deadline);
  }
  RawExchange get_from(const std::string& source, const std::string& target,
                       std::chrono::milliseconds deadline = 120s) {
    return raw_exchange(node->port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                        source, deadline);
  }
  static std::string body_of(const RawExchange& r) {
    const size_t end = r.raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : r.raw.substr(end + 4);
  }
  // The command lines of the gits of readiness, ref agreement and the ref op
  // check (the node's pack upkeep is no part of them) whose working
  // directory is the repository, one a line.
  std::string processes_in(const std::string& repo) {
    std::string found;
    const fs::path want = fs::canonical(repo);
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "cwd", ec) != want || ec) continue;
      std::string cmdline = read_file((entry.path() / "cmdline").string());
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      for (const char* asked : {"for-each-ref", "cat-file", "merge-base", "symbolic-ref", "rev-parse"}) {
        if (cmdline.find(asked) != std::string::npos) {
          found += cmdline + "\n";
          break;
        }
      }
    }
    return found;
  }

  ScratchDir dir;
  Signer writer;
  std::string root, work, commit, app;
  std::unique_ptr<ServingNode> node;
};

TEST_F(BlockingGitFiles, PackedRefsRewrittenInPlaceWhileSetRefsLandNeverEndsTheNode) {
  // A large packed-refs, rewritten in place again and again.
  std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
  for (int i = 0; i < 20000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "refs/tags/t%05d", i);
    text += commit + " " + name + "\n";
  }
  write_file(app + "/packed-refs", text);
  std::atomic<bool> rewriting{true};
  std::atomic<int> rewrites{0};
  std::thread rewriter([&] {
    while (rewriting.load()) {
      const int fd = ::open((app + "/packed-refs").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) continue;
      // Written in pieces, as a copy does, so a reader finds it short.
      for (size_t at = 0; at < text.size(); at += 65536) {
        if (::write(fd, text.data() + at, std::min<size_t>(65536, text.size() - at)) < 0) break;
      }
      ::close(fd);
      ++rewrites;
    }
  });
  int landed = 0, unavailable = 0;
  std::string other;
  for (int i = 0; i < 60; ++i) {
    RawExchange r = submit_from("127.0.0.1", "app", "refs/heads/r" + std::to_string(i));
    if (r.status == 200) {
      ++landed;
    } else if (r.status == 503) {
      // The node's own read found it changing, or git's found it torn (or
      // git, which maps it, died of it): the node's trouble, not the op's.
      ++unavailable;
      const std::string body = body_of(r);
      EXPECT_TRUE(body.find("packed-refs") != std::string::npos ||
                  body.find("git could not be asked") != std::string::npos)
          << body;
    } else if (other.empty()) {
      other = std::to_string(r.status) + " " + r.raw;
    }
  }
  rewriting = false;
  rewriter.join();
  EXPECT_TRUE(other.empty()) << other;
  EXPECT_GT(landed, 0) << unavailable << " answered 503";
  EXPECT_GT(rewrites.load(), 0);
  EXPECT_EQ(http_request(node->port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(::kill(node->pid(), 0), 0) << node->err();
}

// A file that is no ref where git would put the new ref's directory, or in
// it: git refuses to create the ref, so the node refuses the op first.
TEST_F(BlockingGitFiles, ASetRefWhoseNameAFileThatIsNoRefBlocksIsRefused) {
  const struct {
    const char* file;
    const char* ref;
  } cases[] = {
      {"refs/heads/l/b.lock", "refs/heads/l"},  // what a git killed while creating refs/heads/l/b leaves
      {"refs/heads/dt/.x", "refs/heads/dt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    fs::create_directories(fs::path(app + "/" + c.file).parent_path());
    write_file(app + "/" + c.file, commit + "\n");
    RawExchange r = submit_from("127.0.0.1", "app", c.ref);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_NE(body_of(r).find(std::string("team/app.git/") + c.file + ", which is no ref, lies in its way"),
              std::string::npos)
        << body_of(r);
    // Nothing landed: git and the log still agree.
    EXPECT_EQ(http_request(node->port(), "GET", "/readyz").status, 200);
  }
}

// One case of a repository that does not answer: which of its files is a
// FIFO, and what its finding says.
struct Unanswering {
  const char* fifo;
  const char* finding;
  const char* refusal;
};

class UnansweringRepository : public BlockingGitFiles, public ::testing::WithParamInterface<Unanswering> {};

TEST_P(UnansweringRepository, IsAFindingOfItsOwnAndHoldsNoOneElse) {
  const Unanswering c = GetParam();
  const std::string path = app + "/" + c.fifo;
  if (!fs::exists(path)) {
    ASSERT_EQ(git(app, {"pack-refs", "--all"}).status, 0);
  }
  fs::rename(path, path + ".kept");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // A ref file written anew (the same value), so that readiness asks git
  // again rather than keep what it saw agree.
  if (fs::exists(app + "/refs/heads/main")) {
    write_file(app + "/main.new", commit + "\n");
    fs::rename(app + "/main.new", app + "/refs/heads/main");
  }

  // 300 pollers from three addresses, each giving up after 3 s.
  const auto t0 = Clock::now();
  std::vector<int> pollers;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_from(node->port(), "127.0.0." + std::to_string(3 + i % 3));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    pollers.push_back(fd);
  }
  auto abandon = std::async(std::launch::async, [&pollers] {
    std::this_thread::sleep_for(3s);
    for (int fd : pollers) ::close(fd);
  });
  // Meanwhile another address is answered: health, the view, and a SetRef on
  // another repository, all before the check the pollers wait for could end.
  const std::vector<std::function<RawExchange()>> others = {
      [&] { return get_from("127.0.0.2", "/healthz"); },
      [&] { return get_from("127.0.0.2", "/api/view"); },
      [&] { return submit_from("127.0.0.2", "other", "refs/heads/meanwhile"); },
  };
  std::string times;
  for (const auto& ask : others) {
    RawExchange r = ask();
    EXPECT_EQ(r.status, 200) << r.raw;
    times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()) + " ms ";
  }
  EXPECT_LT(Clock::now() - t0, 9s) << "the abandoned polls held the request slots: answered at " << times;
  abandon.get();

  // The repository itself: readiness names it, its SetRef is answered 503,
  // each within the bound, and none of its gits is left.
  const auto asked = Clock::now();
  RawExchange ready = get_from("127.0.0.2", "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.raw;
  EXPECT_LT(Clock::now() - asked, kAnsweredWithin);
  RawExchange agreement = get_from("127.0.0.2", "/api/ref-agreement");
  ASSERT_EQ(agreement.status, 200) << agreement.raw;
  bool named = false;
  const Json found = Json::parse(body_of(agreement));
  for (const Json& f : found["findings"]) {
    named = named || (f["ref"] == "team/app.git" && f["reason"].get<std::string>().find(c.finding) != std::string::npos);
  }
  EXPECT_TRUE(named) << body_of(agreement);
  const auto submitted = Clock::now();
  RawExchange refused = submit_from("127.0.0.2", "app", "refs/heads/blocked");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_NE(body_of(refused).find(c.refusal), std::string::npos) << body_of(refused);
  EXPECT_LT(Clock::now() - submitted, kAnsweredWithin);
  EXPECT_TRUE(within(10s, [&] { return processes_in(app).empty(); })) << processes_in(app);
  EXPECT_EQ(http_request(node->port(), "GET", "/healthz").status, 200);

  // Once the FIFO is gone the repository answers, and the node is ready.
  fs::remove(path);
  fs::rename(path + ".kept", path);
  EXPECT_TRUE(within(60s, [&] { return http_request(node->port(), "GET", "/readyz").status == 200; }));
}

INSTANTIATE_TEST_SUITE_P(
    Fifos, UnansweringRepository,
    ::testing::Values(
        // The node reads packed-refs itself: refused at once, naming it.
        Unanswering{"packed-refs", "packed-refs is not a regular file",
                    "packed-refs is not a regular file"},
        // Only git reads config: its git waits until the bound ends it.
        Unanswering{"config", "the repo did not answer within 10 s", "did not answer within 10 s"}),
    [](const ::testing::TestParamInfo<Unanswering>& info) {
      return std::string(info.param.fifo) == "config" ? std::string("Config") : std::string("PackedRefs");
    });

}  // namespace
}  // namespace orvel::testing
