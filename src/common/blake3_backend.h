// Which BLAKE3 implementation hashes runs of whole chunks: the portable code,
// or SIMD kernels (x86 SSE4.1 4-way, AVX2 8-way) chosen at start-up by CPU
// feature detection. With AVX2, inputs of two chunks (1025..2048 bytes) also
// compress their two chunks side by side. kAvx512 is kAvx2 whose paired
// compressions use AVX-512VL rotations and word picks, and which hashes many
// small inputs at once (blake3_digest_many) on 16 AVX-512 lanes. All give
// identical digests; this is exposed for tests and benchmarks that compare them.
#pragma once

namespace orvel::blake3_backend {

enum class Kind { kPortable, kSse41, kAvx2, kAvx512 };

Kind active();
// Whether this build and this CPU can run the kind.
bool supported(Kind kind);
// Makes the kind active for every hasher in the process; false (and no change)
// if unsupported. Not meant to race with hashing on other threads.
bool select(Kind kind);
// Back to the detected best kind.
void select_best();
const char* name(Kind kind);

}  // namespace orvel::blake3_backend
