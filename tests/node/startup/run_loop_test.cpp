/*
 * Runs the serve loop of a real node on a second thread, with its stop condition and thread
 * starter injected through RunLoopOptions, while the test thread sends HTTP requests. The grants
 * test needs no server: it puts a loaded ACL into a bare NodeContext and passes the time as an
 * argument. The journal tests check the JSON lines themselves, then the path from a recorded lag
 * sample to the file.
 */
#include "node/startup/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/startup/gate_breach_journal.h"
#include "node/startup/http_server_start.h"
#include "support/op_log_fixture.h"
#include "support/serving_node.h"

namespace orvel {
namespace {

using testing::ScratchDir;

TEST(RunLoop, ARequestWhoseThreadCannotStartIsStillAnsweredAndTheLoopGoesOn) {
  ScratchDir dir;
  HttpServerStart start;
  start.root = dir.file("repos");
  Result<std::unique_ptr<NodeContext>, std::string> node = start_http_server(start);
  ASSERT_TRUE(node) << node.error();
  const uint16_t port = (*node)->port;

  std::atomic<bool> running{true};
  // Counts every call of start_thread, not just the refused ones: fetch_add returns the old value,
  // so calls 0 and 1 fail and call 2 starts a thread.
  std::atomic<int> refusals{0};
  RunLoopOptions options;
  options.keep_running = [&] { return running.load(); };
  // The first two thread starts fail, later ones work.
  options.start_thread = [&](std::function<void()> body) {
    if (refusals.fetch_add(1) < 2) return false;
    return start_detached_thread(std::move(body));
  };
  // Keep ASSERTs out of the stretch up to the join: their early return would destroy a joinable
  // thread, which terminates the program.
  std::thread loop([&] { run_serve_loop(**node, options); });

  for (int i = 0; i < 2; ++i) {
    testing::HttpReply busy = testing::http_request(port, "GET", "/healthz");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Retry-After"), "1");
  }
  testing::HttpReply served = testing::http_request(port, "GET", "/healthz");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, R"({"format_version":1,"healthy":true})");
  running = false;
  loop.join();
  // Refused requests count too: two 503 replies and one 200 make 3 requests, 2 of them failed.
  EXPECT_EQ((*node)->metrics->requests_total.load(), 3u);
  EXPECT_EQ((*node)->metrics->failed_total.load(), 2u);
}

TEST(RunLoop, GrantsInForceFollowTheAclAndTheClock) {
  ScratchDir dir;
  testing::write_file(dir.file("acl"), "ann * write until=1000\nbob acme/site read\n");
  // Loaded at 500, before ann's deadline of 1000; bob's grant has none.
  Result<std::shared_ptr<AclState>, std::string> acl = load_acl_file(dir.file("acl"), 500, stderr);
  ASSERT_TRUE(acl) << acl.error();
  NodeContext node;
  EXPECT_EQ(grants_for_request(node, 999), nullptr);  // no ACL, no grants
  node.acl = *acl;

  std::shared_ptr<const GrantTable> before = grants_for_request(node, 999);
  ASSERT_NE(before, nullptr);
  EXPECT_NE(before->grants_of("ann"), nullptr);
  // Comparing shared_ptrs compares addresses, so an equal but rebuilt table would fail here.
  EXPECT_EQ(grants_for_request(node, 999), before);  // same second, same generations: the cached table
  // The deadline is exclusive: ann still has her grant at 999 and has lost it at 1000.
  std::shared_ptr<const GrantTable> after = grants_for_request(node, 1000);
  EXPECT_EQ(after->grants_of("ann"), nullptr);  // the deadline passed within that second
  EXPECT_NE(after->grants_of("bob"), nullptr);
}

TEST(GateBreachJournal, DroppedCountFirstThenEachBreachOldestFirst) {
  TakenGateBreaches taken;
  taken.dropped = 3;
  taken.breaches.push_back(GateBreach{41, 812, 104211, 4, 1700000000123});
  taken.breaches.push_back(GateBreach{42, 1, 2, 1, 5});
  // The second argument becomes gate_us in each breach line; the dropped line carries no gate.
  EXPECT_EQ(gate_breach_lines(taken, 100000),
            "{\"count\":3,\"event\":\"breaches_dropped\",\"format_version\":1}\n"
            "{\"at_unix_ms\":1700000000123,\"batch\":4,\"decision_us\":812,\"durable_us\":104211,\"event\":"
            "\"gate_breach\",\"format_version\":1,\"gate_us\":100000,\"seq\":41}\n"
            "{\"at_unix_ms\":5,\"batch\":1,\"decision_us\":1,\"durable_us\":2,\"event\":\"gate_breach\","
            "\"format_version\":1,\"gate_us\":100000,\"seq\":42}\n");
  EXPECT_EQ(gate_breach_lines(TakenGateBreaches{}, 1), "");
}

TEST(GateBreachJournal, AppendsDrainsAndReportsAFailure) {
  ScratchDir dir;
  LagState lag;
  record_lag_sample(lag, 7, std::chrono::milliseconds(150), std::chrono::milliseconds(160), 2);
  const std::string path = dir.file("lag.jsonl");
  ASSERT_TRUE(append_gate_breaches(lag, path));
  std::string first = testing::read_file(path);
  EXPECT_NE(first.find("\"seq\":7"), std::string::npos);
  ASSERT_TRUE(append_gate_breaches(lag, path));  // nothing left: nothing written
  EXPECT_EQ(testing::read_file(path), first);

  record_lag_sample(lag, 8, std::chrono::milliseconds(150), std::chrono::milliseconds(160), 1);
  // Nothing creates the directory "missing", so the append must report the system's error text.
  Status<std::string> failed = append_gate_breaches(lag, dir.file("missing/lag.jsonl"));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace orvel
