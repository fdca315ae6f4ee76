// The real orvel-node under more page views than it lets read git at once:
// the pages past the bound wait, and past their deadline are answered 503
// with Retry-After, whole, never half built; /healthz and the API are
// answered meanwhile; the pages that held the permits finish whole.
//
// The node's git is a wrapper on PATH that, while a hold file exists, parks
// every page git run (the runner's `-c core.quotePath=false --git-dir ...`)
// before it execs the real git, and leaves a mark for each one it parked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "node/http/http_test_support.h"
#include "node/browse/git_runner.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::HttpReply;
using testing::ScratchDir;
using testing::ServingNode;
using testing::write_file;

// The first `git` on PATH, as an absolute path.
std::string real_git() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, colon - at) + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "/usr/bin/git";
}

// Puts a parking git wrapper first on PATH for the test's lifetime (the node
// inherits the test's environment).
class ParkingGit {
 public:
  explicit ParkingGit(const ScratchDir& dir)
      : hold_(dir.file("hold")), marks_(dir.file("parked")), old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(marks_);
    const std::string script = dir.file("bin/git");
    write_file(script, "#!/bin/sh\n"
                       "if [ \"$1\" = -c ] && [ \"$3\" = --git-dir ] && [ -e '" + hold_ + "' ]; then\n"
                       "  : > '" + marks_ + "/'$$\n"
                       "  while [ -e '" + hold_ + "' ]; do sleep 0.05; done\n"
                       "fi\n"
                       "exec '" + real_git() + "' \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir.file("bin") + ":" + old_path_).c_str(), 1);
  }
  ~ParkingGit() {
    release();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  ParkingGit(const ParkingGit&) = delete;
  ParkingGit& operator=(const ParkingGit&) = delete;

  void hold() { write_file(hold_, ""); }
  void release() { std::filesystem::remove(hold_); }
  // Page git runs parked so far.
  size_t parked() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(marks_)) ++n;
    return n;
  }
  bool wait_parked(size_t n, std::chrono::seconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (parked() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  std::string hold_;
  std::string marks_;
  std::string old_path_;
};

struct Timed {
  HttpReply reply;
  std::chrono::milliseconds took{0};
};

std::future<Timed> get_later(uint16_t port, std::string target) {
  return std::async(std::launch::async, [port, target] {
    const auto started = std::chrono::steady_clock::now();
    Timed t;
    t.reply = testing::http_request(port, "GET", target);
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return t;
  });
}

TEST(PageGateNode, PagesPastTheBoundWaitThen503WhileHealthAndTheApiAnswer) {
  ScratchDir dir;
  ParkingGit parking(dir);
  const std::string root = dir.file("repos");
  // A page waits 20 s for a permit here (5 s by default), so that a page
  // refused at its one deadline and one that waited out a second are far
  // apart, however slow the machine; the parked git runs may take two
  // minutes (10 s by default), so that they hold their permits throughout.
  ServingNode node({root, "0", "--create", "team/site.git", "--page-git-limit", "2"}, dir.path(),
                   {{"ORVEL_PAGE_GIT_WAIT_MS", "20000"}, {std::string(kPageGitTimeLimitVariable), "120000"}});
  ASSERT_NE(node.port(), 0) << node.err();
  EXPECT_NE(node.err().find("pages: at most 2 pages and searches read git at once"), std::string::npos)
      << node.err();
  const std::string work = dir.file("work");
  ASSERT_EQ(git("", {"init", "-q", work}).status, 0);
  write_file(work + "/README.md", "# site\n");
  ASSERT_EQ(git(work, {"add", "-A"}).status, 0);
  ASSERT_EQ(git(work, {"commit", "-q", "-m", "first"}).status, 0);
  ASSERT_EQ(git(work, {"push", "-q", "http://127.0.0.1:" + std::to_string(node.port()) + "/team/site.git", "main"})
                .status,
            0);

  // Two front pages take the two permits and park in their first git run.
  parking.hold();
  std::future<Timed> first = get_later(node.port(), "/r/team/site");
  std::future<Timed> second = get_later(node.port(), "/r/team/site");
  ASSERT_TRUE(parking.wait_parked(2, 60s)) << node.err();

  // More pages and a search wait for a permit; nothing of theirs runs. The
  // node's page slots (2 building and 4 waiting) take the first of them, and
  // the rest wait in the server's queue, which counts towards their deadline
  // too: each is refused about 20 s after it came, not 20 s after a slot.
  std::future<Timed> third = get_later(node.port(), "/r/team/site/tree/main");
  std::vector<std::future<Timed>> more;
  for (int i = 0; i < 6; ++i) more.push_back(get_later(node.port(), "/r/team/site/tree/main"));
  std::future<Timed> search = get_later(node.port(), "/api/search?repo=team/site&q=site");
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  HttpReply health = testing::http_request(node.port(), "GET", "/healthz");
  HttpReply schema = testing::http_request(node.port(), "GET", "/api/schema");
  HttpReply list = testing::http_request(node.port(), "GET", "/r/");
  // None of them waits behind the parked pages: one that did would wait
  // until they are released, below, and get no answer here at all, and the
  // repository list would be refused after the pages' 20 s; the bound only
  // tells a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(schema.status, 200) << schema.body;
  EXPECT_EQ(list.status, 200) << "the repository list runs no git";
  EXPECT_EQ(parking.parked(), 2u) << "a page past the bound started git";

  const Timed refused = third.get();
  EXPECT_EQ(refused.reply.status, 503) << refused.reply.body;
  EXPECT_GE(refused.took, 19500ms);
  EXPECT_EQ(refused.reply.header("Retry-After").value_or(""), "5");
  EXPECT_NE(refused.reply.body.find("pages_busy"), std::string::npos) << refused.reply.body;
  EXPECT_NE(refused.reply.body.find("Reload in a few seconds"), std::string::npos);
  EXPECT_EQ(refused.reply.body.find("class=\"pane pane-files\""), std::string::npos)
      << "a refused page shows nothing of the page";

  for (std::future<Timed>& page : more) {
    const Timed other = page.get();
    EXPECT_EQ(other.reply.status, 503) << other.reply.body;
    EXPECT_GE(other.took, 19500ms);
    EXPECT_LT(other.took, 35s) << "a page queued past the slots waited out a second deadline (40 s)";
  }

  const Timed search_refused = search.get();
  EXPECT_EQ(search_refused.reply.status, 503) << search_refused.reply.body;
  EXPECT_EQ(search_refused.reply.header("Retry-After").value_or(""), "5");
  EXPECT_EQ(search_refused.reply.header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(search_refused.reply.body.find("\"error\""), std::string::npos) << search_refused.reply.body;
  EXPECT_EQ(parking.parked(), 2u);

  // The pages that held the permits finish whole once git goes on.
  parking.release();
  for (std::future<Timed>* held : {&first, &second}) {
    const Timed done = held->get();
    EXPECT_EQ(done.reply.status, 200) << done.reply.body;
    EXPECT_NE(done.reply.body.find("class=\"pane pane-files\""), std::string::npos);
    EXPECT_NE(done.reply.body.find("</html>"), std::string::npos);
  }
  // And the permits came back.
  HttpReply again = testing::http_request(node.port(), "GET", "/r/team/site/tree/main");
  EXPECT_EQ(again.status, 200) << again.body;
  HttpReply found = testing::http_request(node.port(), "GET", "/api/search?repo=team/site&q=site");
  EXPECT_EQ(found.status, 200) << found.body;
}

}  // namespace
}  // namespace orvel
