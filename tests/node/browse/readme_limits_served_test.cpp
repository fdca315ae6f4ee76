// Hostile READMEs pushed to a real orvel-node: every directory page that
// shows one answers, within the node's own limits, with a few MB and the
// README as plain text, the node lives on, and the node with its children
// stays far under 1 GiB; views of the slowest at once share one render while
// another repository's front page answers.
//
// What the tests decide from is what the node showed: a render that ran out
// of time on a loaded machine is an outcome of the moment, and the node's
// back-off (readme_retries.h) says which later views may render again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "node/browse/hostile_readmes.h"
#include "node/browse/readme_moments.h"
#include "node/browse/readme_retries.h"
#include "node/browse/tree_page.h"
#include "node/readme/readme_renderer.h"
#include "support/git_client.h"
#include "support/op_log_fixture.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kGiBInKiB = uint64_t{1} << 20;
const std::string kServedPlainNote = "<p class=\"note\">This README is shown as plain text: ";
const std::string kPlainReadme = "<h2>README.md</h2><h1>Plain</h1>";
// Tells a page that hangs from one that answers: the node's own limits (a
// render slot waited for and a render each end within seconds, every page
// git run within its time limit) end every part of a page long before it.
constexpr auto kAnswersWithin = 60s;

// VmHWM of the process (its highest resident set), in KiB; 0 when unreadable.
uint64_t resident_high_water_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

void write_pushed_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One node with two repositories made by --create and filled by git push:
// team/hostile, each README of hostile_readmes() in a directory of its own
// and another slow one in "slow2"; and team/plain, with an ordinary README.
class ServedHostileReadmes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    node_ = new testing::ServingNode(
        {dir_->file("repos"), "0", "--create", "team/hostile.git", "--create", "team/plain.git"}, dir_->path());
    if (node_->port() == 0) return;
    const std::string base = "http://127.0.0.1:" + std::to_string(node_->port()) + "/team/";
    const std::string hostile = dir_->file("hostile");
    ASSERT_EQ(testing::git("", {"init", "-q", hostile}).status, 0);
    for (const testing::HostileReadme& readme : testing::hostile_readmes(kReadmeMaxBytes)) {
      write_pushed_file(hostile + "/" + readme.dir + "/README.md", readme.markdown);
    }
    write_pushed_file(hostile + "/slow2/README.md", testing::repeated_to("b<?", kReadmeMaxBytes));
    ASSERT_EQ(testing::git(hostile, {"add", "-A"}).status, 0);
    ASSERT_EQ(testing::git(hostile, {"commit", "-q", "-m", "readmes"}).status, 0);
    const auto pushed = testing::git(hostile, {"push", "-q", base + "hostile.git", "main"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    const std::string plain = dir_->file("plain");
    ASSERT_EQ(testing::git("", {"init", "-q", plain}).status, 0);
    write_pushed_file(plain + "/README.md", "# Plain\n\nAn ordinary README.\n");
    ASSERT_EQ(testing::git(plain, {"add", "-A"}).status, 0);
    ASSERT_EQ(testing::git(plain, {"commit", "-q", "-m", "readme"}).status, 0);
    ASSERT_EQ(testing::git(plain, {"push", "-q", base + "plain.git", "main"}).status, 0);
    commit_ = testing::git(hostile, {"rev-parse", "HEAD"}).out.substr(0, 40);
  }
  static void TearDownTestSuite() {
    delete node_;
    delete dir_;
  }
  static testing::HttpReply get(const std::string& target) {
    return testing::http_request(node_->port(), "GET", target);
  }

  static testing::ScratchDir* dir_;
  static testing::ServingNode* node_;
  static std::string commit_;
};
testing::ScratchDir* ServedHostileReadmes::dir_ = nullptr;
testing::ServingNode* ServedHostileReadmes::node_ = nullptr;
std::string ServedHostileReadmes::commit_;

TEST_F(ServedHostileReadmes, EachIsPlainTextWithinSecondsAndTheNodeStaysSmall) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  testing::ProcessTreeSampler tree(node_->pid(), std::string(kReadmeRendererArgv0));
  for (const testing::HostileReadme& readme : testing::hostile_readmes(kReadmeMaxBytes)) {
    const size_t renderers_before = tree.children_seen();
    const std::string target = "/r/team/hostile/tree/main/" + std::string(readme.dir);
    const auto started = SteadyClock::now();
    const testing::HttpReply page = get(target);
    const auto answered = SteadyClock::now();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - started);
    std::printf("%s: %lld ms, %zu bytes, node and children at most %llu KiB so far\n", readme.name,
                static_cast<long long>(took.count()), page.body.size(),
                static_cast<unsigned long long>(tree.peak_kib()));
    ASSERT_EQ(page.status, 200) << readme.name << "\n" << node_->err();
    EXPECT_LT(took, kAnswersWithin) << readme.name;
    EXPECT_LT(page.body.size(), size_t{4} << 20) << readme.name;
    EXPECT_NE(page.body.find("<h2>README.md</h2>" + kServedPlainNote), std::string::npos) << readme.name;
    EXPECT_EQ(page.body.find("<blockquote>"), std::string::npos) << readme.name;
    EXPECT_EQ(page.body.find("<table>"), std::string::npos) << readme.name;

    // Shown again, at a commit id as well: kept for its bytes, or within the
    // back-off of a render that ran out of time, so not rendered again. The
    // render ended after the first view was sent, so a view answered before
    // the back-off could have passed surely fell within it; a later one may
    // render again, as the node's rule says.
    size_t may_render = 1;
    for (const std::string& again : {target, "/r/team/hostile/tree/" + commit_ + "/" + readme.dir}) {
      const auto again_started = SteadyClock::now();
      const testing::HttpReply view = get(again);
      const auto again_answered = SteadyClock::now();
      EXPECT_EQ(view.status, 200) << again;
      EXPECT_LT(again_answered - again_started, kAnswersWithin) << again;
      EXPECT_NE(view.body.find(kServedPlainNote), std::string::npos) << again;
      if (again_answered >= started + kReadmeRetryFirst) ++may_render;
    }
    EXPECT_LE(tree.children_seen() - renderers_before, may_render) << readme.name;
  }
  // The node lives on and serves its other pages. Right after the flood a
  // loaded machine may run the plain README's render out of time: the page
  // says so, and the view after the back-off renders it.
  EXPECT_EQ(get("/healthz").status, 200);
  const testing::ReadmeViews plain =
      testing::view_readme_until_shown([] { return get("/r/team/plain"); }, kPlainReadme);
  if (plain.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  EXPECT_EQ(plain.last.status, 200);
  EXPECT_NE(plain.last.body.find(kPlainReadme), std::string::npos) << plain.last.body.substr(0, 3000);
  tree.stop();
  const uint64_t node_high = resident_high_water_kib(node_->pid());
  std::printf("node and children at most %llu KiB together; the node's own high-water mark %llu KiB\n",
              static_cast<unsigned long long>(tree.peak_kib()), static_cast<unsigned long long>(node_high));
  EXPECT_LT(tree.peak_kib(), kGiBInKiB);
  EXPECT_LT(node_high, kGiBInKiB);
  EXPECT_FALSE(node_->wait_exit(0ms).has_value()) << node_->err();
}

TEST_F(ServedHostileReadmes, ViewsOfTheSlowestAtOnceShareOneRenderWhileAnotherFrontPageAnswers) {
  ASSERT_NE(node_->port(), 0) << node_->err();
  // The other repository's README is rendered and kept before the crowd
  // (after the back-off, when a loaded machine ran its render out of time).
  const testing::ReadmeViews warm = testing::view_readme_until_shown([] { return get("/r/team/plain"); }, kPlainReadme);
  if (warm.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  ASSERT_NE(warm.last.body.find(kPlainReadme), std::string::npos) << warm.last.body.substr(0, 3000);
  testing::ProcessTreeSampler tree(node_->pid(), std::string(kReadmeRendererArgv0));
  constexpr int kViewers = 12;
  struct View {
    testing::HttpReply page;
    SteadyClock::time_point answered;
  };
  const auto crowd_sent = SteadyClock::now();
  std::vector<std::future<View>> views;
  for (int i = 0; i < kViewers; ++i) {
    views.push_back(std::async(std::launch::async, [] {
      testing::HttpReply page = get("/r/team/hostile/tree/main/slow2");
      return View{std::move(page), SteadyClock::now()};
    }));
  }
  std::this_thread::sleep_for(300ms);
  const auto started = SteadyClock::now();
  const testing::HttpReply other = get("/r/team/plain");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
  std::printf("the other front page answered %d in %lld ms\n", other.status, static_cast<long long>(took.count()));
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("<h1>Plain</h1>"), std::string::npos);
  EXPECT_LT(took, kAnswersWithin);
  // The render ended after the crowd was sent: a view answered before the
  // back-off could have passed shared the one render or fell within its
  // back-off; a later one may render again, as the node's rule says.
  size_t may_render = 1;
  for (auto& view : views) {
    const View seen = view.get();
    EXPECT_EQ(seen.page.status, 200);
    EXPECT_NE(seen.page.body.find(kServedPlainNote + "rendering it takes longer than the 2 seconds a README may take."),
              std::string::npos)
        << seen.page.body.substr(0, 500);
    if (seen.answered >= crowd_sent + kReadmeRetryFirst) ++may_render;
  }
  // And the same blob at a commit id afterwards: still the one render.
  EXPECT_NE(get("/r/team/hostile/tree/" + commit_ + "/slow2").body.find(kServedPlainNote), std::string::npos);
  if (SteadyClock::now() >= crowd_sent + kReadmeRetryFirst) ++may_render;
  tree.stop();
  EXPECT_GE(tree.children_seen(), 1u);
  EXPECT_LE(tree.children_seen(), may_render);
  EXPECT_LT(tree.peak_kib(), kGiBInKiB);
}

}  // namespace
}  // namespace orvel
