// Lag accounting: how long each landed op took from the moment the sequencer
// took it up, until it was appended and applied (decision latency) and until
// its submitter was acknowledged after the batch's sync (durable latency).
//
// Both latencies go into power-of-two histograms of whole microseconds;
// bucket 0 holds 0 µs, bucket k (1..30) holds 2^(k-1) .. 2^k - 1 µs and
// bucket 31 everything from 2^30 µs up. Every op whose latency reached the
// gate (100 ms, inclusive) is a breach; durable breaches are also kept as
// GateBreach records in a ring of 256 until the run loop takes them for
// lag.jsonl. Nothing here is persisted: the figures count from process start.
//
// Locks of LagState, in this order when both are held:
//   1. "lag state lock" (LagState::mu)
//   2. "gate lock"      (LagState::gate_mu)
// Only snapshot_lag_stats holds both. record_lag_sample reads the gate and
// releases "gate lock" before it takes "lag state lock".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sequencer/sequencer_clock.h"

namespace orvel {

inline constexpr std::chrono::nanoseconds kLagGate = std::chrono::milliseconds(100);
inline constexpr size_t kGateBreachRing = 256;
inline constexpr size_t kLagBuckets = 32;

struct LagHistogram {
  std::array<uint64_t, kLagBuckets> buckets{};
  uint64_t count = 0;
  uint64_t max = 0;  // largest sample in µs; 0 before the first
};

// The bucket a sample of `micros` goes to.
size_t lag_bucket(uint64_t micros);
void add_lag_sample(LagHistogram& h, uint64_t micros);

// An upper estimate of the p-th percentile in µs: the exclusive upper bound
// 2^i of the first bucket whose running count reaches ceil(p * count / 100)
// (at least 1), capped at the histogram's max. Nothing without samples.
std::optional<uint64_t> lag_percentile(const LagHistogram& h, double percent);

// One durable breach.
struct GateBreach {
  uint64_t seq = 0;
  uint64_t decision_us = 0;
  uint64_t durable_us = 0;
  uint64_t batch = 0;       // entries appended in the batch that one sync covered
  uint64_t at_unix_ms = 0;  // wall clock when recorded; 0 before 1970

  bool operator==(const GateBreach&) const = default;
};

struct LagState {
  explicit LagState(std::chrono::nanoseconds gate_duration = kLagGate,
                    std::shared_ptr<const SequencerClock> wall = system_sequencer_clock())
      : clock(std::move(wall)), gate(gate_duration) {}

  LagState(const LagState&) = delete;
  LagState& operator=(const LagState&) = delete;

  // Stamps breaches; immutable after construction.
  const std::shared_ptr<const SequencerClock> clock;

  // "lag state lock": guards breaches, decision, durable and the three counters.
  std::mutex mu;
  std::deque<GateBreach> breaches;  // oldest first, at most kGateBreachRing
  LagHistogram decision;
  LagHistogram durable;
  uint64_t decision_breaches = 0;
  uint64_t durable_breaches = 0;
  uint64_t breaches_dropped = 0;  // pushed out of the full ring since the last take

  // "gate lock": guards gate. Taken after "lag state lock" when both are held.
  std::mutex gate_mu;
  std::chrono::nanoseconds gate;
};

struct LagStats {
  std::optional<uint64_t> decision_p50_us;
  std::optional<uint64_t> decision_p99_us;
  std::optional<uint64_t> durable_p50_us;
  std::optional<uint64_t> durable_p99_us;
  uint64_t gate_us = 0;
  uint64_t observed_ops = 0;  // samples in the durable histogram
  uint64_t decision_max_us = 0;
  uint64_t decision_breaches = 0;
  uint64_t durable_max_us = 0;
  uint64_t durable_breaches = 0;
  uint64_t pending_breaches = 0;  // GateBreach records waiting in the ring

  bool operator==(const LagStats&) const = default;
};

struct TakenGateBreaches {
  std::vector<GateBreach> breaches;  // oldest first
  uint64_t dropped = 0;
};

// Records one acknowledged entry. Called by the sequencer thread alone.
void record_lag_sample(LagState& state, uint64_t seq, std::chrono::nanoseconds decision,
                       std::chrono::nanoseconds durable, uint64_t batch_entries);

std::chrono::nanoseconds read_lag_gate(LagState& state);

// A consistent snapshot; leaves the state unchanged.
LagStats snapshot_lag_stats(LagState& state);

// Moves every pending breach out (oldest first) with the dropped count, and
// resets both.
TakenGateBreaches take_gate_breaches(LagState& state);

}  // namespace orvel
