// What a running orvel-node keeps of a README, and for how long: an outcome
// of the moment (no render slot free, the clock running out under load) is
// shown without a validator and never kept, so the reload its note asks for
// renders the README; outcomes of the bytes are kept, at what they cost, so
// a score of large READMEs viewed in turn renders once each; and a crowd of
// views of different slow READMEs leaves another repository's front page
// answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node/browse/history_builder.h"
#include "node/browse/hostile_readmes.h"
#include "node/browse/readme_moments.h"
#include "node/browse/readme_retries.h"
#include "node/browse/tree_page.h"
#include "node/http/http_test_support.h"
#include "node/readme/readme_renderer.h"
#include "support/address_sanitizer.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string kPlainNote = "<p class=\"note\">This README is shown as plain text: ";
const std::string kBusyNote = kPlainNote + "the node is busy rendering other READMEs; reload the page in a moment.";
const std::string kOverTimeNote = kPlainNote + "rendering it takes longer than the 2 seconds a README may take.";

// A README the renderer works on for far longer than it may (some ten
// seconds for 256 KB), told apart from the others by its first line.
std::string slow_readme(const std::string& name) {
  return "# " + name + "\n\n" + testing::repeated_to("a<?", 256 << 10);
}

bool holds(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A node over a root of repositories made for the test, each a history of
// one commit on main.
class ReadmeOutcomesNode {
 public:
  ReadmeOutcomesNode(const std::vector<std::pair<std::string, std::vector<testing::FileChange>>>& repos,
                     const std::vector<std::string>& options = {}) {
    const fs::path root = dir_.path() / "repos";
    for (const auto& [name, files] : repos) {
      testing::HistoryBuilder h;
      h.commit("main", 1000, "readmes", files);
      testing::make_history_repo(root / (name + ".git"), h);
    }
    std::vector<std::string> args = {root.string(), "0"};
    args.insert(args.end(), options.begin(), options.end());
    node_ = std::make_unique<testing::ServingNode>(args, "");
  }
  testing::ServingNode& node() { return *node_; }
  fs::path repo(const std::string& name) const { return dir_.path() / "repos" / (name + ".git"); }
  testing::HttpReply get(const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return testing::http_request(node_->port(), "GET", target, headers);
  }

 private:
  http::testing::TempDir dir_;
  std::unique_ptr<testing::ServingNode> node_;
};

// Stops (SIGSTOP) every README renderer the node starts while it runs, as a
// core loaded with other work would: the node's clock runs on, the child's
// work does not. The node still kills a stopped child at its time limit.
class RendererStopper {
 public:
  explicit RendererStopper(pid_t node) {
    thread_ = std::thread([this, node] {
      std::set<pid_t> stopped;
      while (running_) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(node) + "/task", ec)) {
          std::ifstream children(task.path() / "children");
          for (pid_t pid; children >> pid;) {
            if (stopped.count(pid) != 0 || testing::process_argv0(pid) != kReadmeRendererArgv0) continue;
            if (::kill(pid, SIGSTOP) == 0) stopped.insert(pid);
          }
        }
        stopped_ = stopped.size();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~RendererStopper() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  size_t stopped() const { return stopped_; }

 private:
  std::atomic<bool> running_{true};
  std::atomic<size_t> stopped_{0};
  std::thread thread_;
};

TEST(ServedReadmeOutcomes, ABusyPageHasNoValidatorAndItsReloadRendersTheReadme) {
  // Each attempt has six slow READMEs and a README of o/n of its own: the
  // slow ones of an earlier attempt are in their back-off and start no
  // render, and a README of o/n once rendered is kept.
  constexpr int kAttempts = 3;
  std::vector<testing::FileChange> slow;
  std::vector<testing::FileChange> hello;
  for (int a = 0; a < kAttempts; ++a) {
    for (int i = 0; i < 6; ++i) {
      const std::string name = "a" + std::to_string(a) + "s" + std::to_string(i);
      slow.push_back({name + "/README.md", slow_readme(name)});
    }
    hello.push_back({"p" + std::to_string(a) + "/README.md", "# Hello\n\nattempt " + std::to_string(a) + "\n"});
  }
  ReadmeOutcomesNode served({{"o/slow", slow}, {"o/n", hello}});
  ASSERT_NE(served.node().port(), 0) << served.node().err();

  // Six views of six slow READMEs: two render, two wait for them, and the
  // rest find the node busy; so does a view of o/n that comes while they
  // hold the renders. Whether it comes in time is the machine's doing: one
  // that finds a render free shows its README formatted, or out of time,
  // and the next attempt tries again.
  bool found_busy = false;
  for (int a = 0; a < kAttempts && !found_busy; ++a) {
    SCOPED_TRACE(a);
    const std::string target = "/r/o/n/tree/main/p" + std::to_string(a);
    testing::ProcessTreeSampler tree(served.node().pid(), std::string(kReadmeRendererArgv0));
    std::vector<std::future<testing::HttpReply>> crowd;
    for (int i = 0; i < 6; ++i) {
      crowd.push_back(std::async(std::launch::async, [&served, a, i] {
        return served.get("/r/o/slow/tree/main/a" + std::to_string(a) + "s" + std::to_string(i));
      }));
    }
    const auto deadline = SteadyClock::now() + 30s;
    while (tree.children_seen() < kReadmeRendersAtOnce && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(tree.children_seen(), kReadmeRendersAtOnce);
    const testing::HttpReply busy = served.get(target);
    EXPECT_EQ(busy.status, 200);
    for (auto& view : crowd) EXPECT_EQ(view.get().status, 200);
    if (!holds(busy.body, kBusyNote)) {
      EXPECT_TRUE(holds(busy.body, "<h1>Hello</h1>") || testing::readme_end_of_the_moment(busy).has_value())
          << busy.body.substr(0, 3000);
      continue;
    }
    found_busy = true;
    EXPECT_TRUE(holds(busy.body, "<h2>README.md</h2>" + kBusyNote)) << busy.body.substr(0, 3000);
    // Nothing a browser could keep it by, and nothing it may keep.
    EXPECT_FALSE(busy.header("ETag").has_value());
    EXPECT_EQ(busy.header("Cache-Control").value_or(""), "no-store");

    // Once the node is idle the reload renders the README (after the
    // back-off, when a loaded machine ran that render out of time), and
    // from then on the page has its validator.
    const testing::ReadmeViews reloads =
        testing::view_readme_until_shown([&] { return served.get(target); }, "<h1>Hello</h1>");
    if (reloads.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
    const testing::HttpReply& reload = reloads.last;
    EXPECT_EQ(reload.status, 200);
    EXPECT_TRUE(holds(reload.body, "<h2>README.md</h2><h1>Hello</h1>")) << reload.body.substr(0, 3000);
    ASSERT_TRUE(reload.header("ETag").has_value());
    EXPECT_EQ(reload.header("Cache-Control").value_or(""), "private, no-cache");
    EXPECT_EQ(served.get(target, {{"If-None-Match", *reload.header("ETag")}}).status, 304);
  }
  EXPECT_TRUE(found_busy) << "no view of o/n came while the crowd held every render";
}

// A README git cannot give just then (its blob is gone from the object
// store for a while, as on a damaged or still-arriving repository) leaves
// the page without its README and without a validator; once git can read
// it again the page shows it, and only then has a validator.
TEST(ServedReadmeOutcomes, AReadmeGitCannotReadJustThenIsReadOnceItCan) {
  ReadmeOutcomesNode served({{"o/n", {{"README.md", "# Hello\n"}, {"a.txt", "a\n"}}}});
  ASSERT_NE(served.node().port(), 0) << served.node().err();
  const fs::path repo = served.repo("o/n");
  // The pack the history was written in, unpacked into loose objects so that
  // the README's alone can be taken away.
  testing::unpack_to_loose_objects(repo);
  const fs::path object = testing::loose_object_path(repo, testing::rev_of(repo, "main:README.md"));
  ASSERT_TRUE(fs::exists(object));
  fs::rename(object, repo / "held-object");

  const testing::HttpReply missing = served.get("/r/o/n");
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(holds(missing.body, "a.txt")) << missing.body.substr(0, 3000);
  EXPECT_FALSE(holds(missing.body, "<section class=\"readme\">")) << missing.body.substr(0, 3000);
  EXPECT_FALSE(missing.header("ETag").has_value());
  EXPECT_EQ(missing.header("Cache-Control").value_or(""), "no-store");

  // Once git can read it the README renders (after the back-off, when a
  // loaded machine ran that render out of time).
  fs::rename(repo / "held-object", object);
  const testing::ReadmeViews reloads =
      testing::view_readme_until_shown([&served] { return served.get("/r/o/n"); }, "<h1>Hello</h1>");
  if (reloads.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  const testing::HttpReply& reload = reloads.last;
  EXPECT_EQ(reload.status, 200);
  EXPECT_TRUE(holds(reload.body, "<h2>README.md</h2><h1>Hello</h1>")) << reload.body.substr(0, 3000);
  ASSERT_TRUE(reload.header("ETag").has_value());
  EXPECT_EQ(served.get("/r/o/n", {{"If-None-Match", *reload.header("ETag")}}).status, 304);
}

TEST(ServedReadmeOutcomes, TwentyLargeReadmesViewedInTurnTwiceRenderOnceEach) {
  // Ten shown as plain text for their bytes (more emphasis marks than a page
  // parses), some 1.3 MB of escaped text each, and ten that render to some
  // 820 KB of HTML each: kept at what they hold, all twenty fit the cache.
#ifdef ORVEL_TEST_UNDER_ASAN
  // The sanitizer's start-up alone takes the renderer child some 1.5 s of
  // the 2 s a render may take: forty renders would run for minutes and
  // many would run out of time, which is not what this test is about.
  GTEST_SKIP() << "a renderer child under AddressSanitizer starts in most of the time a render may take";
#endif
  constexpr size_t kSize = kReadmeMaxBytes;
  std::vector<testing::FileChange> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "d" + std::to_string(i);
    // A code block: little work for the renderer, so that no render runs
    // out of time on a loaded machine.
    const std::string start = i % 2 == 0 ? name + "\n\n" : name + "\n\n```\n";
    const std::string unit = i % 2 == 0 ? "*<" : "x < y & z\n";
    files.push_back({name + "/README.md", start + testing::repeated_to(unit, kSize - 16)});
  }
  ReadmeOutcomesNode served({{"o/many", files}});
  ASSERT_NE(served.node().port(), 0) << served.node().err();

  testing::ProcessTreeSampler tree(served.node().pid(), std::string(kReadmeRendererArgv0));
  size_t renders_after_first = 0;
  size_t of_the_moment = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 20; ++i) {
      const std::string target = "/r/o/many/tree/main/d" + std::to_string(i);
      const std::string shown = i % 2 == 0 ? kPlainNote + "it holds more than the 50000 brackets"
                                           : "<p>d" + std::to_string(i) + "</p>\n<pre><code>x &lt; y &amp; z\n";
      // The first pass comes to each outcome, after the back-off when a
      // loaded machine ran a render out of time; the second finds it kept.
      testing::HttpReply page;
      if (pass == 0) {
        const testing::ReadmeViews views = testing::view_readme_until_shown([&] { return served.get(target); }, shown);
        if (views.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
        page = views.last;
        of_the_moment += static_cast<size_t>(views.of_the_moment);
      } else {
        page = served.get(target);
      }
      ASSERT_EQ(page.status, 200) << i;
      EXPECT_TRUE(holds(page.body, shown)) << pass << " " << i << page.body.substr(0, 3000);
      // Outcomes of the bytes: the page keeps its validator.
      EXPECT_TRUE(page.header("ETag").has_value()) << pass << " " << i;
    }
    if (pass == 0) renders_after_first = tree.children_seen();
  }
  tree.stop();
  std::printf("renderers seen %zu after the first pass (%zu views of the moment), %zu in all\n", renders_after_first,
              of_the_moment, tree.children_seen());
  EXPECT_LE(renders_after_first, 20u + of_the_moment);
  EXPECT_EQ(tree.children_seen(), renders_after_first);  // the second pass rendered nothing
}

TEST(ServedReadmeOutcomes, AFloodOfSlowReadmesLeavesAnotherFrontPageAnswering) {
  // Fewer under AddressSanitizer, where each page costs a few times the CPU
  // on a machine of two cores: the flood must not be of plain page work.
#ifdef ORVEL_TEST_UNDER_ASAN
  constexpr int kViews = 24;
#else
  constexpr int kViews = 60;
#endif
  std::vector<testing::FileChange> slow;
  for (int i = 0; i < kViews; ++i) {
    slow.push_back({"f" + std::to_string(i) + "/README.md", slow_readme("f" + std::to_string(i))});
  }
  ReadmeOutcomesNode served({{"o/flood", slow}, {"o/n", {{"README.md", "# Hello\n"}}}});
  ASSERT_NE(served.node().port(), 0) << served.node().err();
  // The front page's README is rendered and kept before the flood (on a
  // loaded machine its first render may run out of time: it is tried
  // again after the back-off); the
  // flood's views wait for renders, or find the node busy, without a
  // permit of the page gate, and hold at most a few of the page slots.
  const testing::ReadmeViews warm =
      testing::view_readme_until_shown([&served] { return served.get("/r/o/n"); }, "<h1>Hello</h1>");
  if (warm.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  ASSERT_TRUE(holds(warm.last.body, "<h1>Hello</h1>")) << warm.last.body.substr(0, 3000);

  std::vector<std::future<testing::HttpReply>> flood;
  for (int i = 0; i < kViews; ++i) {
    flood.push_back(std::async(std::launch::async, [&served, i] {
      return served.get("/r/o/flood/tree/main/f" + std::to_string(i));
    }));
  }
  std::this_thread::sleep_for(100ms);
  std::chrono::milliseconds slowest{0};
  int asked = 0;
  const auto until = SteadyClock::now() + 4s;
  while (SteadyClock::now() < until) {
    const auto started = SteadyClock::now();
    const testing::HttpReply front = served.get("/r/o/n");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started));
    ++asked;
    EXPECT_EQ(front.status, 200) << front.body.substr(0, 2000);
    EXPECT_TRUE(holds(front.body, "<h2>README.md</h2><h1>Hello</h1>")) << front.body.substr(0, 3000);
    std::this_thread::sleep_for(100ms);
  }
  // Each answer is the page itself: a page refused for want of a permit
  // would have come after kPageGitWait with 503.
  std::printf("the front page answered %d times during the flood, the slowest in %lld ms\n", asked,
              static_cast<long long>(slowest.count()));
  for (auto& view : flood) {
    const testing::HttpReply page = view.get();
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(holds(page.body, kPlainNote)) << page.body.substr(0, 2000);
  }
}

TEST(ServedReadmeOutcomes, AReadmeThatRanOutOfTimeUnderLoadRendersOnceTheLoadIsGone) {
  // Little work for the renderer on an idle core: the stopper catches the
  // child while it starts.
  const std::string manual = "# Manual\n\n" + testing::repeated_to("a<?", 4 << 10);
  ReadmeOutcomesNode served({{"o/m", {{"README.md", manual}}}});
  ASSERT_NE(served.node().port(), 0) << served.node().err();

  RendererStopper load(served.node().pid());
  const auto sent = SteadyClock::now();
  const testing::HttpReply loaded = served.get("/r/o/m");
  load.stop();
  EXPECT_GE(load.stopped(), 1u);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_TRUE(holds(loaded.body, "<h2>README.md</h2>" + kOverTimeNote)) << loaded.body.substr(0, 3000);
  EXPECT_FALSE(loaded.header("ETag").has_value());
  EXPECT_EQ(loaded.header("Cache-Control").value_or(""), "no-store");

  // For a little while the README is not tried again: a README slow on an
  // idle core too would otherwise take a render slot on every view. The
  // render ended after the first view was sent, so a view answered before
  // the back-off could have passed surely fell within it.
  testing::ProcessTreeSampler tree(served.node().pid(), std::string(kReadmeRendererArgv0));
  const testing::HttpReply soon = served.get("/r/o/m");
  size_t may_render = 0;
  if (SteadyClock::now() < sent + kReadmeRetryFirst) {
    EXPECT_TRUE(holds(soon.body, kOverTimeNote)) << soon.body.substr(0, 3000);
    EXPECT_FALSE(soon.header("ETag").has_value());
  } else {
    ++may_render;
  }

  // Then, once the back-off has passed, it renders, formatted, and is kept;
  // a loaded machine may run that render out of time as well, and the view
  // after the next back-off renders it.
  std::this_thread::sleep_until(SteadyClock::now() + kReadmeRetryFirst + 200ms);
  const testing::ReadmeViews later =
      testing::view_readme_until_shown([&served] { return served.get("/r/o/m"); }, "<h2>README.md</h2><h1>Manual</h1>");
  if (later.renderer_too_slow) GTEST_SKIP() << testing::kRendererTooSlowNow;
  may_render += 1 + static_cast<size_t>(later.of_the_moment);
  EXPECT_EQ(later.last.status, 200);
  EXPECT_TRUE(holds(later.last.body, "<h2>README.md</h2><h1>Manual</h1>")) << later.last.body.substr(0, 3000);
  EXPECT_TRUE(later.last.header("ETag").has_value());
  EXPECT_TRUE(holds(served.get("/r/o/m").body, "<h1>Manual</h1>"));
  tree.stop();
  // The sampler looks every few milliseconds and can miss a renderer that
  // lives shorter than that on a busy machine; the page above shows the
  // render happened, and the sampler that none ran beyond those the
  // node's back-off allowed.
  EXPECT_LE(tree.children_seen(), may_render);
}

}  // namespace
}  // namespace orvel
