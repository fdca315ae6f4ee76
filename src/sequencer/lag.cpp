/*
 * Files decision and durable latencies in separate histograms and keeps a record of each recent
 * durable breach. record_lag_sample fills the state, snapshot_lag_stats only reads it, and
 * take_gate_breaches empties the ring and its dropped count while histograms and breach totals
 * keep growing.
 */
#include "sequencer/lag.h"

#include <bit>
#include <cmath>
#include <limits>

namespace orvel {

size_t lag_bucket(uint64_t micros) {
  if (micros == 0) return 0;
  // The bit width is the bucket number: 5 µs has width 3 and goes to bucket 3 (4 to 7 µs). Widths
  // of 31 and more share the last bucket.
  size_t width = static_cast<size_t>(std::bit_width(micros));
  return width < kLagBuckets - 1 ? width : kLagBuckets - 1;
}

void add_lag_sample(LagHistogram& h, uint64_t micros) {
  ++h.buckets[lag_bucket(micros)];
  ++h.count;
  if (micros > h.max) h.max = micros;
}

std::optional<uint64_t> lag_percentile(const LagHistogram& h, double percent) {
  if (h.count == 0) return std::nullopt;
  // For samples of 3, 5 and 100 µs, p50 needs ceil(1.5) = 2 samples, reached in bucket 3, and
  // gives 8; p99 needs 3, reached in bucket 7, whose bound of 128 is capped to 100.
  double wanted = std::ceil(percent * static_cast<double>(h.count) / 100.0);
  uint64_t needed;
  if (!(wanted >= 1.0)) {
    needed = 1;  // also catches NaN
  } else if (wanted >= 18446744073709551616.0) {
    // Converting a double of 2^64 or more to uint64_t is undefined, so it is clamped instead.
    needed = std::numeric_limits<uint64_t>::max();
  } else {
    needed = static_cast<uint64_t>(wanted);
  }
  uint64_t running = 0;
  for (size_t i = 0; i < kLagBuckets; ++i) {
    running += h.buckets[i];
    if (running >= needed) {
      uint64_t bound = uint64_t{1} << i;
      return bound < h.max ? bound : h.max;
    }
  }
  return h.max;
}

std::chrono::nanoseconds read_lag_gate(LagState& state) {
  std::lock_guard lock(state.gate_mu);
  return state.gate;
}

void record_lag_sample(LagState& state, uint64_t seq, std::chrono::nanoseconds decision,
                       std::chrono::nanoseconds durable, uint64_t batch_entries) {
  const auto gate = read_lag_gate(state);
  const uint64_t d = whole_micros(decision);
  const uint64_t u = whole_micros(durable);
  std::lock_guard lock(state.mu);
  add_lag_sample(state.decision, d);
  add_lag_sample(state.durable, u);
  if (decision >= gate) ++state.decision_breaches;
  if (durable >= gate) {
    ++state.durable_breaches;
    // After 300 breaches with no take, the ring holds the newest 256 and the dropped count is 44.
    if (state.breaches.size() >= kGateBreachRing) {
      state.breaches.pop_front();
      ++state.breaches_dropped;
    }
    state.breaches.push_back(GateBreach{seq, d, u, batch_entries, unix_millis(state.clock->wall_now())});
  }
}

LagStats snapshot_lag_stats(LagState& state) {
  std::lock_guard lock(state.mu);
  LagStats s;
  s.gate_us = whole_micros(read_lag_gate(state));
  s.decision_p50_us = lag_percentile(state.decision, 50.0);
  s.decision_p99_us = lag_percentile(state.decision, 99.0);
  s.durable_p50_us = lag_percentile(state.durable, 50.0);
  s.durable_p99_us = lag_percentile(state.durable, 99.0);
  s.observed_ops = state.durable.count;
  s.decision_max_us = state.decision.max;
  s.decision_breaches = state.decision_breaches;
  s.durable_max_us = state.durable.max;
  s.durable_breaches = state.durable_breaches;
  s.pending_breaches = state.breaches.size();
  return s;
}

TakenGateBreaches take_gate_breaches(LagState& state) {
  TakenGateBreaches taken;
  // Copy, clear and reset share one hold of the lock, so a breach recorded meanwhile counts wholly
  // in this take or the next.
  std::lock_guard lock(state.mu);
  taken.dropped = state.breaches_dropped;
  state.breaches_dropped = 0;
  taken.breaches.assign(state.breaches.begin(), state.breaches.end());
  state.breaches.clear();
  return taken;
}

}  // namespace orvel
