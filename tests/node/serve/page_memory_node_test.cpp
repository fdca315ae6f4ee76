// The real orvel-node's resident memory across a burst of large pages: the
// commit page of a commit adding 30,000 files (its whole patch read, a page
// of megabytes) viewed by 24 clients at once, twice each. The
// peak stays bounded (the page gate lets only a few build at once), and the
// memory comes back afterwards: 10 s after the burst the node's resident
// set is within 1.5 times what it was before it.
//
// Under AddressSanitizer the allocator is the sanitizer's own (a quarantine
// that holds freed memory on purpose), so the test says nothing there and
// is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "node/browse/history_builder.h"
#include "support/address_sanitizer.h"
#include "support/op_log_fixture.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"


namespace orvel {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;
using testing::ServingNode;

constexpr int kViewers = 24;

// `viewers` clients at once, each asking for `target` twice; how many
// answers each status had.
std::map<int, int> burst(uint16_t port, const std::string& target, int viewers) {
  std::vector<std::future<std::vector<int>>> running;
  for (int v = 0; v < viewers; ++v) {
    running.push_back(std::async(std::launch::async, [port, target] {
      std::vector<int> statuses;
      for (int round = 0; round < 2; ++round) statuses.push_back(testing::http_request(port, "GET", target).status);
      return statuses;
    }));
  }
  std::map<int, int> answered;
  for (std::future<std::vector<int>>& f : running) {
    for (int status : f.get()) ++answered[status];
  }
  return answered;
}

TEST(PageMemoryNode, ABurstOfLargePagesLeavesNoPeakResidentAfterIt) {
#ifdef ORVEL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine";
#endif
  ScratchDir dir;
  const std::string root = dir.file("repos");
  testing::HistoryBuilder history;
  std::vector<testing::FileChange> files;
  char name[32];
  for (int i = 0; i < 30'000; ++i) {
    std::snprintf(name, sizeof name, "big/entry-%05d.txt", i);
    files.push_back({name, "x\n"});
  }
  history.commit("main", 1'600'000'000, "thirty thousand files", files);
  testing::make_history_repo(root + "/team/big.git", history);

  ServingNode node({root, "0", "--page-git-limit", "8"}, dir.path());
  ASSERT_NE(node.port(), 0) << node.err();
  const std::string page = "/r/team/big/commit/" + testing::rev_of(root + "/team/big.git", "main");
  // Megabytes when git answers within the runner's time limit. On a machine
  // too busy for git to read the commit in that time the page says so and
  // is small, and there is nothing large to measure.
  testing::HttpReply warm;
  for (int attempt = 0; attempt < 3 && warm.body.size() <= 50'000u; ++attempt) {
    warm = testing::http_request(node.port(), "GET", page);
    ASSERT_EQ(warm.status, 200) << warm.body;
  }
  if (warm.body.size() <= 50'000u) GTEST_SKIP() << "git could not read the commit within its time limit here";
  // The node keeps a thread per concurrent request parked for a while after
  // a burst (request_threads.h), stacks and all: start from a node that has
  // them already, so what is measured is the pages' memory.
  burst(node.port(), "/healthz", kViewers);
  std::this_thread::sleep_for(1500ms);
  const uint64_t before = testing::resident_kib(node.pid());
  ASSERT_GT(before, 0u);

  testing::ResidentPeak peak(node.pid());
  const std::map<int, int> statuses = burst(node.port(), page, kViewers);
  const int answered = statuses.contains(200) ? statuses.at(200) : 0;
  const uint64_t highest = peak.stop();
  EXPECT_GT(answered, 0) << "statuses: " << [&] {
    std::string text;
    for (const auto& [status, count] : statuses) text += std::to_string(status) + " x" + std::to_string(count) + " ";
    return text;
  }();

  uint64_t after = testing::resident_kib(node.pid());
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (after * 2 > before * 3 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    after = testing::resident_kib(node.pid());
  }
  std::printf("resident KiB: before %llu, peak %llu, 10 s after %llu; %d of %d answered 200\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(highest),
              static_cast<unsigned long long>(after), answered, 2 * kViewers);
  EXPECT_LE(after * 2, before * 3) << "before " << before << " KiB, after " << after << " KiB";
  // Eight pages build at once: the peak is a few pages' worth, not 24.
  EXPECT_LT(highest, before + 1024 * 1024) << "peak " << highest << " KiB";
}

}  // namespace
}  // namespace orvel
