/*
 * Checks the node's health reporting, from reading free space out of df's output to the JSON and
 * metrics text sent to a caller. The parser and the text builders get literal strings and
 * hand-filled facts, while readiness and the storage probe run against a real scratch directory.
 * Readiness is computed afresh on each call, so its test alters the files or the minimum and asks
 * again. Free space that could not be read travels as an empty optional, which ends as null in the
 * JSON and as 0 in the metrics.
 */
#include "node/frontdoor/health.h"

#include <gtest/gtest.h>

#include "support/op_log_fixture.h"

namespace orvel {
namespace {

TEST(Health, FreeBytesAreReadFromTheFourthFieldOfDfsSecondLine) {
  const std::string header = "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::optional<uint64_t> bytes;
  };
  // The count is in blocks of 1024 bytes, so the product must fit in 64 bits. 2^54 - 1 blocks give
  // 2^64 - 1024 bytes, which fits; 2^54 blocks would give 2^64 and wrap to 0, so no value is
  // returned. Zero blocks free is a real reading and not a failure.
  const Case cases[] = {
      {header + "/dev/sda1        102400000  20000000  80000000      21% /\n", uint64_t{80000000} * 1024},
      {header + "tmpfs 1024 0 0 0% /mnt\n", uint64_t{0}},
      {header + "/dev/x\t1 2\t\t3 4% /\n", uint64_t{3} * 1024},  // runs of white space
      {header + "/dev/x 1 2 18014398509481983 1% /\n", uint64_t{18014398509481983} * 1024},  // 2^54 - 1
      {header + "/dev/x 1 2 18014398509481984 1% /\n", std::nullopt},                      // 2^54
      {header + "/dev/x 1 2 -3 1% /\n", std::nullopt},
      {header + "/dev/x 1 2\n", std::nullopt},
      {header, std::nullopt},
      {"", std::nullopt},
      {header + "/dev/x 1 2 3\xff 1% /\n", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(free_bytes_of_df_output(c.output), c.bytes);
  }
}

TEST(Health, ReadinessNeedsEveryFactAndFreeSpaceAtTheMinimumIsEnough) {
  testing::ScratchDir dir;
  HealthInputs inputs;
  inputs.root = dir.path();
  // Shows first that df works on this machine, so that a failure of disk_space_ok below is not
  // blamed on the readiness check.
  std::optional<uint64_t> free = measure_free_bytes(dir.path());
  ASSERT_TRUE(free.has_value()) << "df -Pk must work here";
  inputs.min_free_bytes = 0;
  ReadinessFacts facts = check_readiness(inputs);
  EXPECT_TRUE(facts.storage_writable);
  EXPECT_TRUE(facts.disk_space_ok);
  EXPECT_FALSE(facts.log_verified);  // no .orvel/ops.jsonl
  EXPECT_FALSE(facts.sequencer_live);
  // Nothing in the inputs tells of refs, so the fact holds this marker and not 0, which the JSON
  // would show as agreement.
  EXPECT_EQ(facts.ref_disagreements, kNoRefAgreement);
  EXPECT_FALSE(facts.ready);

  std::filesystem::create_directories(dir.file(".orvel"));
  testing::write_file(dir.file(".orvel/ops.jsonl"), testing::chained_log(3));
  EXPECT_TRUE(check_readiness(inputs).log_verified);
  // The three records still chain, but the unfinished line after them is enough to leave the whole
  // log unverified.
  testing::write_file(dir.file(".orvel/ops.jsonl"), testing::chained_log(3) + "{\"torn");
  EXPECT_FALSE(check_readiness(inputs).log_verified);

  // df can never reach this minimum: the largest reading the parser accepts is 2^64 - 1024 bytes.
  inputs.min_free_bytes = UINT64_MAX;
  EXPECT_FALSE(check_readiness(inputs).disk_space_ok);
}

TEST(Health, ProbeLeavesNothingBehindAndFailsWhereItCannotWrite) {
  testing::ScratchDir dir;
  EXPECT_TRUE(probe_storage(dir.path()));
  EXPECT_TRUE(dir.names().empty());
  // The probe does not create missing directories; it reports false.
  EXPECT_FALSE(probe_storage(dir.path() + "/no/such/dir"));
}

TEST(Health, DocumentsHaveTheirExactShape) {
  ReadinessFacts facts;
  facts.log_verified = true;
  facts.sequencer_live = true;
  facts.storage_writable = true;
  facts.free_disk_bytes = 2048;
  facts.disk_space_ok = true;
  facts.ref_disagreements = 0;
  facts.ready = true;
  // The text is compared whole, so key order and spacing count. ref_agreement is not set above: it
  // is derived from ref_disagreements being 0.
  EXPECT_EQ(readyz_body(facts, 1024),
            R"({"checks":{"disk_space_ok":true,"free_disk_bytes":2048,"log_verified":true,"minimum_free_disk_bytes":1024,)"
            R"("ref_agreement":true,"ref_disagreements":0,"sequencer_live":true,"storage_writable":true},)"
            R"("format_version":1,"ready":true})");
  facts.free_disk_bytes.reset();
  EXPECT_NE(readyz_body(facts, 1).find(R"("free_disk_bytes":null)"), std::string::npos);
  EXPECT_EQ(healthz_body(false), R"({"format_version":1,"healthy":false})");

  // Each counter gets a different value, so two swapped lines would show.
  http::MetricsCounters counters;
  counters.requests_total = 7;
  counters.unauthorized_total = 2;
  counters.throttled_total = 1;
  counters.failed_total = 3;
  counters.duration_us_total = 999;
  // free_disk_bytes was reset above, and a gauge needs a number, hence its 0.
  EXPECT_EQ(metrics_text(facts, counters, 1700000000),
            "# TYPE orvel_ready gauge\norvel_ready 1\n"
            "# TYPE orvel_log_verified gauge\norvel_log_verified 1\n"
            "# TYPE orvel_sequencer_live gauge\norvel_sequencer_live 1\n"
            "# TYPE orvel_storage_writable gauge\norvel_storage_writable 1\n"
            "# TYPE orvel_free_disk_bytes gauge\norvel_free_disk_bytes 0\n"
            "# TYPE orvel_ref_disagreements gauge\norvel_ref_disagreements 0\n"
            "# TYPE orvel_process_start_time_seconds gauge\norvel_process_start_time_seconds 1700000000\n"
            "# TYPE orvel_requests_total counter\norvel_requests_total 7\n"
            "# TYPE orvel_requests_unauthorized_total counter\norvel_requests_unauthorized_total 2\n"
            "# TYPE orvel_requests_throttled_total counter\norvel_requests_throttled_total 1\n"
            "# TYPE orvel_requests_failed_total counter\norvel_requests_failed_total 3\n"
            "# TYPE orvel_request_duration_microseconds_total counter\norvel_request_duration_microseconds_total 999\n");
}

}  // namespace
}  // namespace orvel
