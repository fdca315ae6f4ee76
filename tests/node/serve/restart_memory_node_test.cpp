// A real node restarted on a long log holds about what the node that wrote
// that log held: the view, the window and the index of every logged op,
// not the buffers its start-up read the log through.
//
// The writer takes 120,000 signed checks through POST /api/submit-batch
// (four clients at once, 500 ops a request); its resident set once the last batch is answered
// is the measure. A second node started on the same root holds the same log
// and, once it serves, at most 1.25 times that (at most 1.5 is the promise;
// here the restarted node holds about as much as the writer, and one that
// keeps the buffers its replay used came to 1.4 to 1.5 times). A copy of
// the first op, older than the window, is answered with its place.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "node/http/http_test_support.h"
#include "node/platform/decider_fixture.h"
#include "node/platform/recent_entries_window.h"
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

// Each client signs with a key of its own: one key has at most 512 ops on
// their way at once.
constexpr int kClients = 4;
constexpr uint64_t kBatch = 500;
constexpr uint64_t kBatchesPerClient = 60;  // 120,000 ops in all

// A distinct commit id for every n.
ContentHash commit_of(uint64_t n) {
  std::string d(20, '\0');
  for (size_t i = 0; i < 8; ++i) d[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return ContentHash{kCodecGitSha1, d};
}

// The submit-batch bodies of one client: checks of commits of its own.
std::vector<std::string> client_bodies(const Signer& ci, const std::string& channel, int client) {
  std::vector<std::string> bodies;
  for (uint64_t b = 0; b < kBatchesPerClient; ++b) {
    Json ops = Json::array();
    for (uint64_t i = 0; i < kBatch; ++i) {
      const uint64_t n = (static_cast<uint64_t>(client) * kBatchesPerClient + b) * kBatch + i;
      const ViewOp op = testing::view_op(
          op::RecordCheck{commit_of(n), "ci/build", CheckStatus::Passed, "", channel, std::nullopt});
      ops.push_back(Json::parse(testing::submit_envelope(ci, channel, op)));
    }
    bodies.push_back(Json{{"ops", std::move(ops)}}.dump());
  }
  return bodies;
}

std::string channel_of(int client) { return "ci/client" + std::to_string(client); }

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
  std::vector<std::unique_ptr<Signer>> signers;
  std::string keys;
  for (int c = 0; c < kClients; ++c) {
    signers.push_back(std::make_unique<Signer>(static_cast<uint8_t>(10 + c)));
    keys += channel_of(c) + " " + signers.back()->public_hex() + "\n";
  }
  testing::write_file(dir.file("keys"), keys);
  const std::vector<std::string> args = {root, "0", "--keys-file", dir.file("keys"), "--batch-limit",
                                         std::to_string(kBatch)};

  // Signed ahead, on the clients' own threads, so the node's part is short.
  std::vector<std::future<std::vector<std::string>>> signing;
  for (int c = 0; c < kClients; ++c) {
    signing.push_back(std::async(std::launch::async, client_bodies, std::cref(*signers[c]), channel_of(c), c));
  }
  std::vector<std::vector<std::string>> bodies;
  for (auto& s : signing) bodies.push_back(s.get());

  uint64_t writer_kib = 0;
  uint64_t written = 0;
  uint64_t first_seq = 0;  // of the first op of the first client's first batch
  {
    ServingNode writer(args, dir.path());
    ASSERT_NE(writer.port(), 0) << writer.err();
    std::vector<std::future<std::string>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::async(std::launch::async, [&, c] {
        for (const std::string& body : bodies[c]) {
          const testing::HttpReply r = testing::http_request(writer.port(), "POST", "/api/submit-batch",
                                                             {{"Content-Type", "application/json"}}, body);
          if (r.status != 200 || Json::parse(r.body)["accepted"] != kBatch) return r.body.substr(0, 600);
          if (c == 0 && &body == &bodies[0][0]) first_seq = Json::parse(r.body)["results"][0]["seq"].get<uint64_t>();
        }
        return std::string();
      }));
    }
    for (auto& c : clients) EXPECT_EQ(c.get(), std::string()) << "a batch not landed whole";
    written = next_seq(writer);
    writer_kib = testing::resident_kib(writer.pid());
  }
  ASSERT_EQ(written, kClients * kBatchesPerClient * kBatch);
  ASSERT_LT(first_seq + kRecentEntriesCapacity, written) << "the first op is still in the window";
  const std::string first_op = Json::parse(bodies[0][0])["ops"][0].dump();
  bodies.clear();

  ServingNode restarted(args, dir.path());
  ASSERT_NE(restarted.port(), 0) << restarted.err();
  EXPECT_EQ(next_seq(restarted), written);
  // What the start-up read the log through is given back once it serves.
  uint64_t restarted_kib = testing::resident_kib(restarted.pid());
  (void)testing::within(5s, [&] {
    restarted_kib = testing::resident_kib(restarted.pid());
    return restarted_kib * 4 <= writer_kib * 5;
  });
  std::printf("resident KiB: the writer of %llu ops %llu, the node restarted on its log %llu\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(writer_kib),
              static_cast<unsigned long long>(restarted_kib));
  EXPECT_LE(restarted_kib * 4, writer_kib * 5) << "restarted " << restarted_kib << " KiB, writer " << writer_kib
                                                << " KiB";

  // The first op, long out of the window, is still known by its bytes.
  const testing::HttpReply again = testing::http_request(restarted.port(), "POST", "/api/submit",
                                                         {{"Content-Type", "application/json"}}, first_op);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["already_applied"], true) << again.body;
  EXPECT_EQ(Json::parse(again.body)["seq"], first_seq) << again.body;
  EXPECT_EQ(next_seq(restarted), written);
}

}  // namespace
}  // namespace orvel
