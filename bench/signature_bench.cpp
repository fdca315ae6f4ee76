// Author-signature checks per second on one core.
//
// VerifyPayloadSignature is the decider's whole Ed25519 check of a 200-byte
// payload: the signed pair, its BLAKE3 digest, the 67-byte message, the ring
// lookup and the Ed25519 verification. Ed25519VerifyOnly is the library's
// verification of a 67-byte message alone, the limit the full check can
// approach on this core.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "oplog/signatures.h"

namespace {

using namespace orvel;

std::string payload_of(size_t size) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>(i * 37 + 11);
  return p;
}

void VerifyPayloadSignature(benchmark::State& state) {
  NodeKeyPair keys = node_signing_key(std::string(32, '\x2a'));
  KeyRing ring;
  if (!register_key(ring, keys.public_key())) state.SkipWithError("register_key failed");
  // A realistic ring: the node key among a few dozen trusted keys.
  for (int i = 0; i < 50; ++i) (void)register_key(ring, node_signing_key(std::string(32, static_cast<char>(i))).public_key());
  const std::string payload = payload_of(static_cast<size_t>(state.range(0)));
  const Witness w = sign_payload(keys, "ops/agent", payload);
  for (auto _ : state) {
    Result<ContentHash, SignatureError> r = verify_payload_signature(ring, "ops/agent", payload, w);
    if (!r) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(VerifyPayloadSignature)->Arg(200);

void Ed25519VerifyOnly(benchmark::State& state) {
  NodeKeyPair keys = node_signing_key(std::string(32, '\x2a'));
  const std::string message = signed_message(signed_digest("ops/agent", payload_of(200)));
  const Witness w = sign_payload(keys, "ops/agent", payload_of(200));
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(w.signature.data()),
                                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                         reinterpret_cast<const unsigned char*>(keys.public_key().data()));
    if (rc != 0) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(rc);
  }
  state.counters["verifications_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}
BENCHMARK(Ed25519VerifyOnly);

void SignedDigest(benchmark::State& state) {
  const std::string payload = payload_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(signed_digest("ops/agent", payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(SignedDigest)->Arg(200)->Arg(65536);

void SignPayload(benchmark::State& state) {
  NodeKeyPair keys = node_signing_key(std::string(32, '\x2a'));
  const std::string payload = payload_of(200);
  for (auto _ : state) benchmark::DoNotOptimize(sign_payload(keys, "node/assign", payload));
}
BENCHMARK(SignPayload);

}  // namespace

BENCHMARK_MAIN();
