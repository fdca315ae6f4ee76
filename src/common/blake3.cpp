// BLAKE3-256, unkeyed hash mode. See blake3.h.
//
// Layout of this file:
//   1. Constants and the portable compression function (fully inlined/unrolled).
//   2. Backends that hash many equal-sized inputs at once ("hash_many"): the
//      portable loop, and on x86 an SSE4.1 (4 lanes) and an AVX2 (8 lanes)
//      kernel, chosen once at run time by CPU feature detection.
//   3. The incremental hasher: chunk state, the chaining-value stack of the
//      left-balanced tree, and batching of whole chunks into aligned subtrees.
#include "common/blake3.h"

#include "common/blake3_backend.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ORVEL_BLAKE3_X86 1
#include <immintrin.h>
#else
#define ORVEL_BLAKE3_X86 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define B3_INLINE inline __attribute__((always_inline))
#else
#define B3_INLINE inline
#endif

namespace orvel {
namespace {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;

constexpr uint8_t kChunkStart = 1;
constexpr uint8_t kChunkEnd = 2;
constexpr uint8_t kParent = 4;
constexpr uint8_t kRoot = 8;

constexpr uint32_t kIV[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                             0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word schedule: round r uses word kSchedule[r][i] where the BLAKE3 definition
// permutes the message between rounds with kPermutation.
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  Schedule out{};
  for (int i = 0; i < 16; ++i) out.s[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) out.s[r][i] = out.s[r - 1][kPermutation[i]];
  return out;
}
constexpr Schedule kSchedule = make_schedule();
static_assert(kSchedule.s[1][0] == 2 && kSchedule.s[1][15] == 8 && kSchedule.s[2][0] == 3 &&
              kSchedule.s[2][15] == 1);

B3_INLINE uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

B3_INLINE void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

B3_INLINE uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

B3_INLINE void g(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t mx, uint32_t my) {
  a = a + b + mx;
  d = rotr32(d ^ a, 16);
  c = c + d;
  b = rotr32(b ^ c, 12);
  a = a + b + my;
  d = rotr32(d ^ a, 8);
  c = c + d;
  b = rotr32(b ^ c, 7);
}

template <int R>
B3_INLINE void round_fn(uint32_t v[16], const uint32_t m[16]) {
  constexpr const uint8_t* s = kSchedule.s[R];
  // Columns.
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  // Diagonals.
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// cv <- first half of the compression output (the new chaining value).
B3_INLINE void compress_words(uint32_t cv[8], const uint32_t m[16], uint32_t block_len, uint64_t counter,
                              uint32_t flags) {
  uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                    cv[4],  cv[5],  cv[6],  cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  round_fn<0>(v, m);
  round_fn<1>(v, m);
  round_fn<2>(v, m);
  round_fn<3>(v, m);
  round_fn<4>(v, m);
  round_fn<5>(v, m);
  round_fn<6>(v, m);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

B3_INLINE void load_block(const uint8_t block[kBlockLen], uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
}

B3_INLINE void compress_in_place(uint32_t cv[8], const uint8_t block[kBlockLen], uint32_t block_len,
                                 uint64_t counter, uint32_t flags) {
  uint32_t m[16];
  load_block(block, m);
  compress_words(cv, m, block_len, counter, flags);
}

// Out-of-line compression for the one-off call sites (keeps code size down;
// the call costs nothing next to the ~200 cycles of a compression).
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
void compress(uint32_t cv[8], const uint32_t m[16], uint32_t block_len, uint64_t counter, uint32_t flags) {
  compress_words(cv, m, block_len, counter, flags);
}

#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
void compress_bytes(uint32_t cv[8], const uint8_t block[kBlockLen], uint64_t counter, uint32_t flags) {
  compress_in_place(cv, block, kBlockLen, counter, flags);
}

// Words of the first len (< 64) bytes at p, zero-padded; reads only those bytes.
B3_INLINE void load_partial_block(const uint8_t* p, size_t len, uint32_t m[16]) {
  for (size_t i = 0; i < 16; ++i) {
    if (4 * i + 4 <= len) {
      m[i] = load_le32(p + 4 * i);
    } else {
      uint32_t w = 0;
      for (size_t k = 4 * i; k < len; ++k) w |= static_cast<uint32_t>(p[k]) << (8 * (k - 4 * i));
      m[i] = w;
    }
  }
}

// Words of a 64-byte buffer of which only the first len bytes count: the
// rest is treated as zero, whatever the buffer holds there.
B3_INLINE void load_masked_block(const uint8_t block[kBlockLen], size_t len, uint32_t m[16]) {
  for (size_t i = 0; i < 16; ++i) {
    size_t valid = len > 4 * i ? len - 4 * i : 0;
    if (valid > 4) valid = 4;
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << (8 * valid)) - 1);
    m[i] = load_le32(block + 4 * i) & mask;
  }
}

// Chaining value of one whole 1024-byte chunk.
void hash_chunk_portable(const uint8_t* chunk, uint64_t counter, uint32_t out[8]) {
  uint32_t cv[8];
  std::memcpy(cv, kIV, sizeof cv);
  compress_in_place(cv, chunk, kBlockLen, counter, kChunkStart);
  for (size_t b = 1; b + 1 < kBlocksPerChunk; ++b)
    compress_in_place(cv, chunk + b * kBlockLen, kBlockLen, counter, 0);
  compress_in_place(cv, chunk + (kBlocksPerChunk - 1) * kBlockLen, kBlockLen, counter, kChunkEnd);
  std::memcpy(out, cv, sizeof cv);
}

void hash_parent_portable(const uint8_t* block, uint32_t out[8]) {
  uint32_t cv[8];
  std::memcpy(cv, kIV, sizeof cv);
  compress_in_place(cv, block, kBlockLen, 0, kParent);
  std::memcpy(out, cv, sizeof cv);
}

// ---------------------------------------------------------------------------
// hash_many backends.
//
// chunks(data, n, counter, out): out[8*i..] = CV of the whole chunk
//   data[1024*i..1024*i+1024) with chunk counter counter+i.
// parents(data, n, out): out[8*i..] = CV of the parent node whose 64-byte
//   block (left CV || right CV, little-endian words) is data[64*i..).
// Both must equal the portable functions above exactly.

// first_chunks(data, n, out): out[8*i..] = CV of the whole chunk
//   data[1024*i..1024*i+1024) as the first chunk (counter 0) of its own input.
struct Backend {
  void (*chunks)(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out);
  void (*parents)(const uint8_t* data, size_t n, uint32_t* out);
  void (*first_chunks)(const uint8_t* data, size_t n, uint32_t* out);
  blake3_backend::Kind kind;
};

void chunks_portable(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) hash_chunk_portable(data + i * kChunkLen, counter + i, out + 8 * i);
}

void parents_portable(const uint8_t* data, size_t n, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) hash_parent_portable(data + i * kBlockLen, out + 8 * i);
}

void first_chunks_portable(const uint8_t* data, size_t n, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) hash_chunk_portable(data + i * kChunkLen, 0, out + 8 * i);
}

constexpr Backend kPortable{chunks_portable, parents_portable, first_chunks_portable,
                            blake3_backend::Kind::kPortable};

#if ORVEL_BLAKE3_X86
// Every lane of a kernel runs the same compressions over its own input: lane
// L reads input L (stride apart), and its message words are transposed so
// that vector m[j] holds word j of every lane's block.

// ----- SSE4.1, 4 lanes -----
#define B3_SSE41 __attribute__((always_inline, target("sse4.1"))) inline

B3_SSE41 __m128i add4(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
B3_SSE41 __m128i xor4(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
B3_SSE41 __m128i rot16_4(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B3_SSE41 __m128i rot12_4(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
B3_SSE41 __m128i rot8_4(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B3_SSE41 __m128i rot7_4(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

B3_SSE41 void g4(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  a = add4(add4(a, b), mx);
  d = rot16_4(xor4(d, a));
  c = add4(c, d);
  b = rot12_4(xor4(b, c));
  a = add4(add4(a, b), my);
  d = rot8_4(xor4(d, a));
  c = add4(c, d);
  b = rot7_4(xor4(b, c));
}

template <int R>
B3_SSE41 void round4(__m128i v[16], const __m128i m[16]) {
  constexpr const uint8_t* s = kSchedule.s[R];
  g4(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g4(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g4(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g4(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g4(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g4(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g4(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g4(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// x[0..3] rows -> columns.
B3_SSE41 void transpose4(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  __m128i a = _mm_unpacklo_epi32(x0, x1);  // 00 10 01 11
  __m128i b = _mm_unpackhi_epi32(x0, x1);  // 02 12 03 13
  __m128i c = _mm_unpacklo_epi32(x2, x3);  // 20 30 21 31
  __m128i d = _mm_unpackhi_epi32(x2, x3);  // 22 32 23 33
  x0 = _mm_unpacklo_epi64(a, c);           // 00 10 20 30
  x1 = _mm_unpackhi_epi64(a, c);           // 01 11 21 31
  x2 = _mm_unpacklo_epi64(b, d);
  x3 = _mm_unpackhi_epi64(b, d);
}

// Hashes 4 inputs of `blocks` blocks each, `stride` bytes apart.
__attribute__((target("sse4.1"))) void hash4_sse41(const uint8_t* data, size_t stride, size_t blocks,
                                                    const uint32_t counter_lo[4], const uint32_t counter_hi[4],
                                                    uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                                                    uint32_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm_set1_epi32(static_cast<int>(kIV[i]));
  const __m128i ctr_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_lo));
  const __m128i ctr_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_hi));
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    const uint8_t* p = data + b * kBlockLen;
    for (int q = 0; q < 4; ++q) {
      m[4 * q + 0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0 * stride + 16 * q));
      m[4 * q + 1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 * stride + 16 * q));
      m[4 * q + 2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * stride + 16 * q));
      m[4 * q + 3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * stride + 16 * q));
      transpose4(m[4 * q + 0], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    __m128i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm_set1_epi32(static_cast<int>(kIV[0])),
                     _mm_set1_epi32(static_cast<int>(kIV[1])),
                     _mm_set1_epi32(static_cast<int>(kIV[2])),
                     _mm_set1_epi32(static_cast<int>(kIV[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm_set1_epi32(static_cast<int>(block_flags))};
    round4<0>(v, m);
    round4<1>(v, m);
    round4<2>(v, m);
    round4<3>(v, m);
    round4<4>(v, m);
    round4<5>(v, m);
    round4<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor4(v[i], v[i + 8]);
  }
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int lane = 0; lane < 4; ++lane) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * lane), h[lane]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * lane + 4), h[4 + lane]);
  }
}

// ----- AVX2, 8 lanes -----
#define B3_AVX2 __attribute__((always_inline, target("avx2"))) inline

B3_AVX2 __m256i add8(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
B3_AVX2 __m256i xor8(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
B3_AVX2 __m256i rot16_8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B3_AVX2 __m256i rot12_8(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
B3_AVX2 __m256i rot8_8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B3_AVX2 __m256i rot7_8(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

B3_AVX2 void g8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx, __m256i my) {
  a = add8(add8(a, b), mx);
  d = rot16_8(xor8(d, a));
  c = add8(c, d);
  b = rot12_8(xor8(b, c));
  a = add8(add8(a, b), my);
  d = rot8_8(xor8(d, a));
  c = add8(c, d);
  b = rot7_8(xor8(b, c));
}

template <int R>
B3_AVX2 void round8(__m256i v[16], const __m256i m[16]) {
  constexpr const uint8_t* s = kSchedule.s[R];
  g8(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g8(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g8(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g8(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g8(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g8(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g8(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g8(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// 8x8 transpose of 32-bit words: x[i] lane j <-> x[j] lane i.
B3_AVX2 void transpose8(__m256i x[8]) {
  __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
  __m256i t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]);
  __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]);
  __m256i t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]);
  __m256i t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2"))) void hash8_avx2(const uint8_t* data, size_t stride, size_t blocks,
                                                 const uint32_t counter_lo[8], const uint32_t counter_hi[8],
                                                 uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                                                 uint32_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIV[i]));
  const __m256i ctr_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counter_lo));
  const __m256i ctr_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counter_hi));
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    const uint8_t* p = data + b * kBlockLen;
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane)
        m[8 * half + lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + lane * stride + 32 * half));
      transpose8(m + 8 * half);
    }
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIV[0])),
                     _mm256_set1_epi32(static_cast<int>(kIV[1])),
                     _mm256_set1_epi32(static_cast<int>(kIV[2])),
                     _mm256_set1_epi32(static_cast<int>(kIV[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(static_cast<int>(block_flags))};
    round8<0>(v, m);
    round8<1>(v, m);
    round8<2>(v, m);
    round8<3>(v, m);
    round8<4>(v, m);
    round8<5>(v, m);
    round8<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor8(v[i], v[i + 8]);
  }
  transpose8(h);  // h[lane] = CV of that lane
  for (int lane = 0; lane < 8; ++lane) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * lane), h[lane]);
}

template <size_t kLanes>
void lane_counters(uint64_t counter, bool increment, uint32_t lo[kLanes], uint32_t hi[kLanes]) {
  for (size_t i = 0; i < kLanes; ++i) {
    uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
}

void chunks_sse41(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out) {
  uint32_t lo[4], hi[4];
  for (; n >= 4; n -= 4, data += 4 * kChunkLen, counter += 4, out += 32) {
    lane_counters<4>(counter, true, lo, hi);
    hash4_sse41(data, kChunkLen, kBlocksPerChunk, lo, hi, 0, kChunkStart, kChunkEnd, out);
  }
  chunks_portable(data, n, counter, out);
}

void first_chunks_sse41(const uint8_t* data, size_t n, uint32_t* out) {
  static constexpr uint32_t kZero[4] = {};
  for (; n >= 4; n -= 4, data += 4 * kChunkLen, out += 32)
    hash4_sse41(data, kChunkLen, kBlocksPerChunk, kZero, kZero, 0, kChunkStart, kChunkEnd, out);
  first_chunks_portable(data, n, out);
}

void parents_sse41(const uint8_t* data, size_t n, uint32_t* out) {
  static constexpr uint32_t kZero[4] = {};
  for (; n >= 4; n -= 4, data += 4 * kBlockLen, out += 32)
    hash4_sse41(data, kBlockLen, 1, kZero, kZero, kParent, 0, 0, out);
  parents_portable(data, n, out);
}

void chunks_avx2(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out) {
  uint32_t lo[8], hi[8];
  for (; n >= 8; n -= 8, data += 8 * kChunkLen, counter += 8, out += 64) {
    lane_counters<8>(counter, true, lo, hi);
    hash8_avx2(data, kChunkLen, kBlocksPerChunk, lo, hi, 0, kChunkStart, kChunkEnd, out);
  }
  chunks_sse41(data, n, counter, out);
}

void first_chunks_avx2(const uint8_t* data, size_t n, uint32_t* out) {
  static constexpr uint32_t kZero[8] = {};
  for (; n >= 8; n -= 8, data += 8 * kChunkLen, out += 64)
    hash8_avx2(data, kChunkLen, kBlocksPerChunk, kZero, kZero, 0, kChunkStart, kChunkEnd, out);
  first_chunks_sse41(data, n, out);
}

void parents_avx2(const uint8_t* data, size_t n, uint32_t* out) {
  static constexpr uint32_t kZero[8] = {};
  for (; n >= 8; n -= 8, data += 8 * kBlockLen, out += 64)
    hash8_avx2(data, kBlockLen, 1, kZero, kZero, kParent, 0, 0, out);
  parents_sse41(data, n, out);
}

#undef B3_SSE41
#undef B3_AVX2

constexpr Backend kSse41{chunks_sse41, parents_sse41, first_chunks_sse41, blake3_backend::Kind::kSse41};
constexpr Backend kAvx2{chunks_avx2, parents_avx2, first_chunks_avx2, blake3_backend::Kind::kAvx2};

bool cpu_has(blake3_backend::Kind kind) {
  // __builtin_cpu_supports also checks that the OS saves the YMM state (XGETBV).
  __builtin_cpu_init();
  switch (kind) {
    case blake3_backend::Kind::kPortable:
      return true;
    case blake3_backend::Kind::kSse41:
      return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    case blake3_backend::Kind::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
  }
  return false;
}
#else
bool cpu_has(blake3_backend::Kind kind) { return kind == blake3_backend::Kind::kPortable; }
#endif

const Backend* backend_for(blake3_backend::Kind kind) {
  switch (kind) {
    case blake3_backend::Kind::kPortable:
      return &kPortable;
#if ORVEL_BLAKE3_X86
    case blake3_backend::Kind::kSse41:
      return &kSse41;
    case blake3_backend::Kind::kAvx2:
      return &kAvx2;
#else
    default:
      break;
#endif
  }
  return nullptr;
}

const Backend* detect_backend() {
  for (auto kind : {blake3_backend::Kind::kAvx2, blake3_backend::Kind::kSse41})
    if (cpu_has(kind)) return backend_for(kind);
  return &kPortable;
}

// Chosen on first use (constant-initialized, so hashing from other static
// initializers is safe); racing first uses store the same value.
std::atomic<const Backend*> g_backend{nullptr};

B3_INLINE const Backend& backend() {
  const Backend* b = g_backend.load(std::memory_order_relaxed);
  if (b == nullptr) [[unlikely]] {
    b = detect_backend();
    g_backend.store(b, std::memory_order_relaxed);
  }
  return *b;
}

// Largest subtree (in chunks) hashed in one go; its CVs live on the stack.
constexpr size_t kMaxSubtreeChunks = 64;

}  // namespace

namespace blake3_backend {

Kind active() { return backend().kind; }

bool supported(Kind kind) { return cpu_has(kind) && backend_for(kind) != nullptr; }

bool select(Kind kind) {
  if (!supported(kind)) return false;
  g_backend.store(backend_for(kind), std::memory_order_relaxed);
  return true;
}

void select_best() { g_backend.store(detect_backend(), std::memory_order_relaxed); }

const char* name(Kind kind) {
  switch (kind) {
    case Kind::kPortable:
      return "portable";
    case Kind::kSse41:
      return "sse4.1";
    case Kind::kAvx2:
      return "avx2";
  }
  return "?";
}

}  // namespace blake3_backend

// ---------------------------------------------------------------------------
// The incremental hasher.
//
// Invariants between calls:
// - The current chunk (index chunk_counter_) holds blocks_compressed_ whole
//   blocks already folded into cv_, plus block_len_ (0..64) buffered bytes.
//   The last block of a chunk is only compressed once more input arrives,
//   because it needs CHUNK_END (and maybe ROOT).
// - cv_stack_ holds one CV per set bit of chunk_counter_, largest subtree
//   first: merges happen as soon as a subtree is complete, which is safe
//   because a completed chunk is only pushed when more input follows, so no
//   merged node can be the root.

Blake3::Blake3() { std::memcpy(cv_, kIV, sizeof cv_); }

void Blake3::push_cv(const uint32_t cv[8], uint64_t chunks) {
  std::memcpy(cv_stack_[cv_stack_len_++], cv, 32);
  chunk_counter_ += chunks;
  const int keep = std::popcount(chunk_counter_);
  while (cv_stack_len_ > keep) {
    // The top two entries are the left and right children of a complete subtree.
    // Parent block words are the two CVs' words, in order.
    uint32_t m[16];
    std::memcpy(m, cv_stack_[cv_stack_len_ - 2], 32);
    std::memcpy(m + 8, cv_stack_[cv_stack_len_ - 1], 32);
    --cv_stack_len_;
    uint32_t* parent = cv_stack_[cv_stack_len_ - 1];
    std::memcpy(parent, kIV, 32);
    compress(parent, m, kBlockLen, 0, kParent);
  }
}

// Hashes `chunks` whole chunks that start at chunk index chunk_counter_ and
// are followed by more input, pushing them as aligned power-of-two subtrees.
void Blake3::compress_full_chunks(const uint8_t* data, size_t chunks) {
  // CV buffers: level 0 CVs, then the parent levels ping-pong between them.
  alignas(32) uint32_t cvs_a[kMaxSubtreeChunks * 8];
  alignas(32) uint32_t cvs_b[kMaxSubtreeChunks / 2 * 8];
  const Backend& be = backend();
  while (chunks > 0) {
    // The largest power of two that fits and keeps the subtree aligned to its size.
    size_t n = std::bit_floor(chunks < kMaxSubtreeChunks ? chunks : kMaxSubtreeChunks);
    if (chunk_counter_ != 0) {
      const uint64_t align = chunk_counter_ & (~chunk_counter_ + 1);  // lowest set bit
      if (align < n) n = static_cast<size_t>(align);
    }
    be.chunks(data, n, chunk_counter_, cvs_a);
    uint32_t* cur = cvs_a;
    uint32_t* other = cvs_b;
    for (size_t level = n; level > 1; level /= 2) {
      // Adjacent CV pairs are exactly the parent blocks (little-endian words).
      if constexpr (std::endian::native == std::endian::little) {
        be.parents(reinterpret_cast<const uint8_t*>(cur), level / 2, other);
      } else {
        for (size_t i = 0; i < level / 2; ++i) {
          uint8_t block[kBlockLen];
          for (int w = 0; w < 16; ++w) store_le32(block + 4 * w, cur[16 * i + w]);
          hash_parent_portable(block, other + 8 * i);
        }
      }
      std::swap(cur, other);
    }
    push_cv(cur, n);
    data += n * kChunkLen;
    chunks -= n;
  }
}

void Blake3::update(const void* input, size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(input);
  if (len == 0) return;

  // 1. Top up the current chunk if it has started.
  if (block_len_ > 0 || blocks_compressed_ > 0) {
    while (len > 0) {
      if (block_len_ == kBlockLen) {
        if (blocks_compressed_ + 1 == kBlocksPerChunk) {
          // The chunk is complete and more input follows: close it.
          compress_bytes(cv_, block_, chunk_counter_, kChunkEnd);
          uint32_t cv[8];
          std::memcpy(cv, cv_, sizeof cv);
          push_cv(cv, 1);
          std::memcpy(cv_, kIV, sizeof cv_);
          block_len_ = 0;
          blocks_compressed_ = 0;
          break;
        }
        compress_bytes(cv_, block_, chunk_counter_, blocks_compressed_ == 0 ? kChunkStart : 0);
        ++blocks_compressed_;
        block_len_ = 0;
      }
      size_t take = kBlockLen - block_len_;
      if (take > len) take = len;
      std::memcpy(block_ + block_len_, in, take);
      block_len_ = static_cast<uint8_t>(block_len_ + take);
      in += take;
      len -= take;
    }
    if (len == 0) return;
  }

  // 2. The chunk state is empty here. Whole chunks that are followed by more
  //    input go straight to the subtree hasher.
  if (len > kChunkLen) {
    const size_t chunks = (len - 1) / kChunkLen;
    compress_full_chunks(in, chunks);
    in += chunks * kChunkLen;
    len -= chunks * kChunkLen;
  }

  // 3. 1..1024 bytes of a fresh chunk: compress whole blocks that are not the
  //    last, straight from the input, and buffer the rest.
  while (len > kBlockLen) {
    compress_bytes(cv_, in, chunk_counter_, blocks_compressed_ == 0 ? kChunkStart : 0);
    ++blocks_compressed_;
    in += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(block_, in, len);
  block_len_ = static_cast<uint8_t>(len);
}

void Blake3::finalize(uint8_t out[kOutLen]) const {
  // Output of the current chunk's last block (possibly empty, zero-padded).
  uint32_t m[16];
  load_masked_block(block_, block_len_, m);
  uint32_t cv[8];
  std::memcpy(cv, cv_, sizeof cv);
  const uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  if (cv_stack_len_ == 0) {
    compress(cv, m, block_len_, chunk_counter_, flags | kRoot);
  } else {
    compress(cv, m, block_len_, chunk_counter_, flags);
    // Fold in the stack from the top: the pending CV becomes the right child
    // of each entry; the last parent is the root.
    for (int i = cv_stack_len_ - 1; i >= 0; --i) {
      std::memcpy(m, cv_stack_[i], 32);
      std::memcpy(m + 8, cv, 32);
      std::memcpy(cv, kIV, sizeof cv);
      compress(cv, m, kBlockLen, 0, i == 0 ? kParent | kRoot : kParent);
    }
  }
  for (int w = 0; w < 8; ++w) store_le32(out + 4 * w, cv[w]);
}

std::array<uint8_t, 32> blake3_digest(std::string_view bytes) {
  std::array<uint8_t, 32> out;
  if (bytes.size() <= kChunkLen) {
    // A single chunk, which is the root: no hasher state, no copies.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t len = bytes.size();
    uint32_t cv[8];
    std::memcpy(cv, kIV, sizeof cv);
    uint32_t flags = kChunkStart;
    for (; len > kBlockLen; len -= kBlockLen, p += kBlockLen) {
      compress_bytes(cv, p, 0, flags);
      flags = 0;
    }
    uint32_t m[16];
    if (len == kBlockLen) {
      load_block(p, m);
    } else {
      load_partial_block(p, len, m);
    }
    compress(cv, m, static_cast<uint32_t>(len), 0, flags | kChunkEnd | kRoot);
    for (int w = 0; w < 8; ++w) store_le32(out.data() + 4 * w, cv[w]);
    return out;
  }
  Blake3 h;
  h.update(bytes);
  h.finalize(out.data());
  return out;
}

void blake3_digest_many(std::span<const std::string_view> inputs, std::array<uint8_t, 32>* out) {
  // First chunks of up to 8 inputs, side by side, for one call of the kernel.
  constexpr size_t kGroup = 8;
  alignas(32) uint8_t firsts[kGroup * kChunkLen];
  uint32_t cvs[kGroup * 8];
  size_t which[kGroup];
  size_t n = 0;
  auto finish_group = [&] {
    backend().first_chunks(firsts, n, cvs);
    for (size_t k = 0; k < n; ++k) {
      // The hasher's state after its first chunk, with the rest of the input to come.
      Blake3 h;
      h.push_cv(cvs + 8 * k, 1);
      h.update(inputs[which[k]].substr(kChunkLen));
      h.finalize(out[which[k]].data());
    }
    n = 0;
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].size() <= kChunkLen) {
      out[i] = blake3_digest(inputs[i]);
      continue;
    }
    std::memcpy(firsts + n * kChunkLen, inputs[i].data(), kChunkLen);
    which[n++] = i;
    if (n == kGroup) finish_group();
  }
  if (n > 0) finish_group();
}

}  // namespace orvel
