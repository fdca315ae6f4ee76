// Decoding and encoding of ops, the per-op cost every admission check and
// every replayed log record pays once (decode) and every node-authored op pays
// once (encode). Reported as ops per second; the bytes per second beside it
// compare against a plain memory copy of the same payload (the floor of any
// pass over the bytes).
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "view/op_decode.h"
#include "view/op_encode.h"

namespace orvel {
namespace {

ContentHash git_oid(uint8_t seed) { return ContentHash{kCodecGitSha1, std::string(20, static_cast<char>(seed))}; }
ContentHash blake3_id(uint8_t seed) { return ContentHash{kCodecBlake3, std::string(32, static_cast<char>(seed))}; }

// A ref update as the node records a push: scoped, with provenance.
ViewOp typical_set_ref() {
  ViewOp op;
  op.kind = op::SetRef{"acme/site:refs/heads/main", git_oid(0xa7), git_oid(0x3c)};
  op.scope = OpScope{blake3_id(0x11), blake3_id(0xe2)};
  op.provenance = OpProvenance::PushTransport;
  return op;
}

ViewOp review_with_20_reviewers() {
  op::RequestReview review;
  review.id = "for-main-feature-login";
  review.target = git_oid(0x5d);
  for (int i = 0; i < 20; ++i) review.reviewers.push_back("reviewers/agent-" + std::to_string(i));
  review.target_ref = "acme/site:refs/heads/main";
  ViewOp op;
  op.kind = std::move(review);
  op.scope = OpScope{blake3_id(0x11), blake3_id(0xe2)};
  return op;
}

void decode(benchmark::State& state, const ViewOp& op) {
  const std::string bytes = encode_view_op(op);
  for (auto _ : state) {
    Result<ViewOp, ViewError> decoded = decode_view_op(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}

void encode(benchmark::State& state, const ViewOp& op) {
  size_t size = 0;
  for (auto _ : state) {
    std::string bytes = encode_view_op(op);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["payload_bytes"] = static_cast<double>(size);
}

// The floor: copying the payload into a fresh buffer.
void copy(benchmark::State& state, const ViewOp& op) {
  const std::string bytes = encode_view_op(op);
  for (auto _ : state) {
    std::string copied(bytes);
    benchmark::DoNotOptimize(copied);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_DecodeSetRef(benchmark::State& state) { decode(state, typical_set_ref()); }
void BM_EncodeSetRef(benchmark::State& state) { encode(state, typical_set_ref()); }
void BM_CopySetRefPayload(benchmark::State& state) { copy(state, typical_set_ref()); }
void BM_DecodeRequestReview20(benchmark::State& state) { decode(state, review_with_20_reviewers()); }
void BM_EncodeRequestReview20(benchmark::State& state) { encode(state, review_with_20_reviewers()); }
void BM_CopyRequestReview20Payload(benchmark::State& state) { copy(state, review_with_20_reviewers()); }

BENCHMARK(BM_DecodeSetRef);
BENCHMARK(BM_EncodeSetRef);
BENCHMARK(BM_CopySetRefPayload);
BENCHMARK(BM_DecodeRequestReview20);
BENCHMARK(BM_EncodeRequestReview20);
BENCHMARK(BM_CopyRequestReview20Payload);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
