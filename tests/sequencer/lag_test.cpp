/*
 * Tests the lag figures kept for the sequencer and the switch that passes lag events on. Each
 * sample of a LagState feeds histograms with power-of-two buckets of microseconds, and one whose
 * durable time reaches the gate also goes into a bounded ring of breach records. Snapshots leave
 * the state as it is, while take_gate_breaches empties the ring. The switch tests follow the
 * lifetime of sinks that several copies share.
 */
#include "sequencer/lag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "sequencer/lag_switch.h"
#include "sequencer_test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

struct BucketCase {
  uint64_t micros;
  size_t bucket;
};

TEST(LagHistogram, SampleGoesToTheBucketOfItsBitLength) {
  // 1000 needs 10 bits and goes to bucket 10. Samples of 31 bits or more share the last bucket,
  // 31, so 1 << 40 lands beside 1 << 30.
  const BucketCase cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {1000, 10}, {(1ull << 30) - 1, 30},
      {1ull << 30, 31}, {1ull << 40, 31}, {std::numeric_limits<uint64_t>::max(), 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(lag_bucket(c.micros), c.bucket);
    LagHistogram h;
    add_lag_sample(h, c.micros);
    EXPECT_EQ(h.buckets[c.bucket], 1u);
    EXPECT_EQ(h.count, 1u);
    EXPECT_EQ(h.max, c.micros);
  }
}

struct PercentileCase {
  const char* name;
  std::vector<uint64_t> samples;
  double percent;
  std::optional<uint64_t> expected;
};

TEST(LagHistogram, PercentileIsTheBucketBoundCappedAtTheMaximum) {
  // Of 1 2 3 100, p50 needs two samples; the second lies in bucket 2, so the answer is its bound
  // 4. For p99 the bound above 100 is 128, which the maximum cuts to 100. The huge sample gets the
  // bound of the last bucket, 1 << 31, although its own value is higher.
  const PercentileCase cases[] = {
      {"no samples", {}, 50.0, std::nullopt},
      {"one sample p50", {5000}, 50.0, 5000},
      {"one sample p99", {5000}, 99.0, 5000},
      {"p50 of 1 2 3 100", {1, 2, 3, 100}, 50.0, 4},
      {"p99 of 1 2 3 100", {1, 2, 3, 100}, 99.0, 100},
      {"p0 needs one sample: bound of bucket 0", {0, 7, 900}, 0.0, 1},
      {"all zero", {0, 0}, 99.0, 0},
      {"huge sample", {1ull << 40}, 50.0, 1ull << 31},
      {"p100", {1, 2, 3, 100}, 100.0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LagHistogram h;
    for (auto s : c.samples) add_lag_sample(h, s);
    EXPECT_EQ(lag_percentile(h, c.percent), c.expected);
  }
}

TEST(LagState, EmptySnapshotHasNoPercentiles) {
  LagState state;
  LagStats stats = snapshot_lag_stats(state);
  // The fifth field is the gate in microseconds: 100000 is the default of 100 ms.
  EXPECT_EQ(stats, (LagStats{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100000, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_lag_gate(state), 100ms);
}

struct GateCase {
  std::chrono::nanoseconds decision;
  std::chrono::nanoseconds durable;
  uint64_t decision_breaches;
  uint64_t durable_breaches;
};

TEST(LagState, AnOpExactlyAtTheGateIsABreach) {
  // Decision and durable time are compared with the gate separately, but a pending record depends
  // on the durable time, so the case with two breaches still leaves one record.
  const GateCase cases[] = {
      {1ms, 100ms, 0, 1},
      {1ms, 99999us, 0, 0},
      {100ms, 100ms, 1, 1},
      {99999999ns, 100000001ns, 0, 1},
      {0ns, 0ns, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durable.count());
    LagState state;
    record_lag_sample(state, 9, c.decision, c.durable, 3);
    auto stats = snapshot_lag_stats(state);
    EXPECT_EQ(stats.decision_breaches, c.decision_breaches);
    EXPECT_EQ(stats.durable_breaches, c.durable_breaches);
    EXPECT_EQ(stats.pending_breaches, c.durable_breaches);
    EXPECT_EQ(stats.observed_ops, 1u);
  }
}

TEST(LagState, BreachRecordsCarryTheSampleAndTheWallClock) {
  auto clock = std::make_shared<testing::ManualClock>();
  // The breach record keeps whole milliseconds, so the trailing 456'789 ns are cut off.
  clock->set_wall(1'700'000'000'123'456'789ns);
  LagState state(kLagGate, clock);
  record_lag_sample(state, 41, 2500us, 120500us, 17);
  record_lag_sample(state, 42, 1us, 2us, 17);  // under the gate: counted, not kept
  auto stats = snapshot_lag_stats(state);
  EXPECT_EQ(stats.decision_max_us, 2500u);
  EXPECT_EQ(stats.durable_max_us, 120500u);
  EXPECT_EQ(stats.decision_p99_us, 2500u);  // 4096 capped at the maximum
  EXPECT_EQ(stats.durable_p50_us, 4u);  // 2 us lies in bucket 2, bound 4
  auto taken = take_gate_breaches(state);
  EXPECT_EQ(taken.breaches, (std::vector<GateBreach>{{41, 2500, 120500, 17, 1'700'000'000'123}}));
  EXPECT_EQ(taken.dropped, 0u);

  // The recorded time is unsigned, so a negative wall time is held at 0 instead of wrapping.
  clock->set_wall(-5s);  // before 1970
  record_lag_sample(state, 43, 0ns, 1s, 1);
  EXPECT_EQ(take_gate_breaches(state).breaches.at(0).at_unix_ms, 0u);
}

TEST(LagState, FullRingKeepsTheNewestAndCountsTheDropped) {
  LagState state;
  // The ring holds 256 records, so 300 breaches push out the oldest 44 and leave seq 44 to 299.
  for (uint64_t seq = 0; seq < 300; ++seq) record_lag_sample(state, seq, 1ms, 200ms, 1);
  EXPECT_EQ(snapshot_lag_stats(state).pending_breaches, 256u);
  EXPECT_EQ(snapshot_lag_stats(state).durable_breaches, 300u);

  auto taken = take_gate_breaches(state);
  ASSERT_EQ(taken.breaches.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(taken.breaches[i].seq, 44 + i);
  EXPECT_EQ(taken.dropped, 44u);

  auto again = take_gate_breaches(state);
  EXPECT_TRUE(again.breaches.empty());
  EXPECT_EQ(again.dropped, 0u);
  // Taking breaches leaves the histograms and counters alone.
  EXPECT_EQ(snapshot_lag_stats(state).durable_breaches, 300u);
  EXPECT_EQ(snapshot_lag_stats(state).observed_ops, 300u);
}

// Sink that appends to shared storage and sets a flag when destroyed. Both are held by shared
// pointers, so the test can read them after the switch has deleted the sink.
struct CountingSink final : LagSink {
  explicit CountingSink(std::shared_ptr<testing::RecordedEvents> out, std::shared_ptr<bool> released)
      : out(std::move(out)), released(std::move(released)) {}
  ~CountingSink() override { *released = true; }
  void record(LagEvent e) override {
    std::lock_guard lock(out->mu);
    out->events.push_back(std::move(e));
  }
  bool enabled() const override { return true; }
  std::shared_ptr<testing::RecordedEvents> out;
  std::shared_ptr<bool> released;
};

TEST(LagSwitch, DropsEverythingUntilASinkIsInstalled) {
  LagSwitch sw;
  LagSwitch copy = sw;
  EXPECT_FALSE(lag_switch_enabled(sw));
  record_lag_event(sw, LagEvent{LagEvent::QueueDepth{3}});

  auto first = std::make_shared<testing::RecordedEvents>();
  auto first_released = std::make_shared<bool>(false);
  copy.install(std::make_unique<CountingSink>(first, first_released));
  EXPECT_TRUE(lag_switch_enabled(sw));  // copies share the flag and the sink
  record_lag_event(sw, LagEvent{LagEvent::QueueDepth{4}});
  EXPECT_EQ(first->snapshot(), (std::vector<LagEvent>{LagEvent{LagEvent::QueueDepth{4}}}));

  auto second = std::make_shared<testing::RecordedEvents>();
  auto second_released = std::make_shared<bool>(false);
  sw.install(std::make_unique<CountingSink>(second, second_released));
  // Installing a new sink destroys the old one at once, although both switches were using it,
  // because the copies share one slot and do not hold a sink each.
  EXPECT_TRUE(*first_released);
  record_lag_event(copy, LagEvent{LagEvent::QueueDepth{5}});
  EXPECT_EQ(first->snapshot().size(), 1u);
  EXPECT_EQ(second->snapshot().size(), 1u);

  sw = LagSwitch();
  EXPECT_FALSE(*second_released);  // `copy` still holds it
  copy = LagSwitch();
  EXPECT_TRUE(*second_released);
}

}  // namespace
}  // namespace orvel
