// BLAKE3-256 throughput: one-shot digests of 64-byte, 500-byte, 1300- and
// 2000-byte (op log lines, which are mostly two chunks) and 1 MiB inputs, with
// the detected backend, plus the 1 MiB and 1300-byte cases for each backend
// this CPU supports.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/blake3.h"
#include "common/blake3_backend.h"

namespace {

// Times BLAKE3 hashing with Google Benchmark over reproducible pseudo-random bytes. Each benchmark
// builds its input before the timed loop, so filling it costs nothing in the figures, then reports
// bytes per second. The backend choice is shared state: the per-backend benchmark switches it
// before its loop and must put the best one back, since the other benchmarks hash with whatever is
// active.
std::string make_input(size_t len) {
  std::string s(len, '\0');
  // The xorshift state must start nonzero: from zero the three shifts would yield zero forever.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void BM_Blake3(benchmark::State& state) {
  const std::string input = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = orvel::blake3_digest(input);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.SetLabel(orvel::blake3_backend::name(orvel::blake3_backend::active()));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(500)->Arg(1300)->Arg(2000)->Arg(1 << 20);

// Incremental hashing of a 500-byte line fed in two pieces (prefix + rest).
void BM_Blake3_Incremental500(benchmark::State& state) {
  const std::string input = make_input(500);
  for (auto _ : state) {
    orvel::Blake3 h;
    // 37 bytes do not fill a 64-byte BLAKE3 block, so the second update, of 463 bytes, starts
    // mid-block.
    h.update(input.data(), 37);
    h.update(input.data() + 37, input.size() - 37);
    uint8_t out[32];
    h.finalize(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_Blake3_Incremental500);

void BM_Blake3_Backend(benchmark::State& state) {
  using orvel::blake3_backend::Kind;
  // The first argument is the Kind cast to an integer at registration, the second the input
  // length.
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!orvel::blake3_backend::select(kind)) {
    state.SkipWithError("backend not supported on this CPU");
    return;
  }
  const std::string input = make_input(static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto d = orvel::blake3_digest(input);
    benchmark::DoNotOptimize(d);
  }
  // Runs after the timed loop, so the switch back is not measured.
  orvel::blake3_backend::select_best();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  // Named from kind, not active(), because select_best() has already run.
  state.SetLabel(orvel::blake3_backend::name(kind));
}
BENCHMARK(BM_Blake3_Backend)
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kPortable), 1 << 20})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kSse41), 1 << 20})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kAvx2), 1 << 20})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kAvx512), 1 << 20})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kPortable), 1300})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kAvx2), 1300})
    ->Args({static_cast<int64_t>(orvel::blake3_backend::Kind::kAvx512), 1300});

}  // namespace

BENCHMARK_MAIN();
