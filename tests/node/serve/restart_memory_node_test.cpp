// A real node restarted on a long log holds about what the node that wrote
// that log held: the view, the window and the index of every logged op,
// not the buffers its start-up read the log through.
//
// The writer takes 120,000 signed checks through POST /api/submit-batch
// (four clients at once); its resident set once the last batch is answered
// is the measure. A second node started on the same root must come to at
// most 1.5 times that once it serves, and holds the same log.
//
// Under AddressSanitizer the allocator is the sanitizer's own (a quarantine
// that holds freed memory on purpose), so the test says nothing there and
// is skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "support/address_sanitizer.h"
#include "support/op_log_fixture.h"
#include "support/poll_until.h"
#include "support/resident_memory.h"
#include "support/serving_node.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ScratchDir;
using testing::ServingNode;
using testing::Signer;

constexpr int kClients = 4;
constexpr uint64_t kBatch = 1000;
constexpr uint64_t kBatchesPerClient = 30;  // 120,000 ops in all

// A distinct commit id for every n.
ContentHash commit_of(uint64_t n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

// The submit-batch bodies of one client: checks of commits of its own.
std::vector<std::string> client_bodies(const Signer& ci, int client) {
  std::vector<std::string> bodies;
  for (uint64_t b = 0; b < kBatchesPerClient; ++b) {
    Json ops = Json::array();
    for (uint64_t i = 0; i < kBatch; ++i) {
      const uint64_t n = (static_cast<uint64_t>(client) * kBatchesPerClient + b) * kBatch + i;
      const ViewOp op = testing::view_op(
          op::RecordCheck{commit_of(n), "ci/build", CheckStatus::Passed, "", "ci/alice", std::nullopt});
      ops.push_back(Json::parse(testing::submit_envelope(ci, "ci/alice", op)));
    }
    bodies.push_back(Json{{"ops", std::move(ops)}}.dump());
  }
  return bodies;
}

uint64_t next_seq(const ServingNode& node) {
  const testing::HttpReply view = testing::http_request(node.port(), "GET", "/api/view");
  if (view.status != 200) return 0;
  return Json::parse(view.body)["log"]["next_seq"].get<uint64_t>();
}

TEST(RestartMemoryNode, ANodeRestartedOnALongLogHoldsAboutWhatItsWriterHeld) {
#ifdef ORVEL_TEST_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine";
#endif
  ScratchDir dir;
  const std::string root = dir.file("repos");
  std::filesystem::create_directories(root);
  const Signer ci(7);
  testing::write_file(dir.file("keys"), "ci/alice " + ci.public_hex() + "\n");
  const std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--batch-limit",
                                         std::to_string(kBatch)};

  // Signed ahead, on the clients' own threads, so the node's part is short.
  std::vector<std::future<std::vector<std::string>>> signing;
  for (int c = 0; c < kClients; ++c) signing.push_back(std::async(std::launch::async, client_bodies, std::cref(ci), c));
  std::vector<std::vector<std::string>> bodies;
  for (auto& s : signing) bodies.push_back(s.get());

  uint64_t writer_kib = 0;
  uint64_t written = 0;
  {
    ServingNode writer(args, dir.path());
    ASSERT_NE(writer.port(), 0) << writer.err();
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::async(std::launch::async, [&, c] {
        int failed = 0;
        for (const std::string& body : bodies[c]) {
          const testing::HttpReply r = testing::http_request(writer.port(), "POST", "/api/submit-batch",
                                                             {{"Content-Type", "application/json"}}, body);
          if (r.status != 200 || Json::parse(r.body)["accepted"] != kBatch) ++failed;
        }
        return failed;
      }));
    }
    for (auto& c : clients) EXPECT_EQ(c.get(), 0) << "batches not landed whole";
    written = next_seq(writer);
    writer_kib = testing::resident_kib(writer.pid());
  }
  ASSERT_EQ(written, kClients * kBatchesPerClient * kBatch);
  bodies.clear();

  ServingNode restarted(args, dir.path());
  ASSERT_NE(restarted.port(), 0) << restarted.err();
  EXPECT_EQ(next_seq(restarted), written);
  // What the start-up read the log through is given back once it serves.
  uint64_t restarted_kib = testing::resident_kib(restarted.pid());
  (void)testing::within(5s, [&] {
    restarted_kib = testing::resident_kib(restarted.pid());
    return restarted_kib * 2 <= writer_kib * 3;
  });
  std::printf("resident KiB: the writer of %llu ops %llu, the node restarted on its log %llu\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(writer_kib),
              static_cast<unsigned long long>(restarted_kib));
  EXPECT_LE(restarted_kib * 2, writer_kib * 3) << "restarted " << restarted_kib << " KiB, writer " << writer_kib
                                               << " KiB";
}

}  // namespace
}  // namespace orvel
