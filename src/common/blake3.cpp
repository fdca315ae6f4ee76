// BLAKE3-256, unkeyed hash mode. See blake3.h.
//
// Layout of this file:
//   1. Constants and the portable compression function (fully inlined/unrolled).
//   2. Backends that hash many equal-sized inputs at once ("hash_many"): the
//      portable loop, and on x86 an SSE4.1 (4 lanes) and an AVX2 (8 lanes)
//      kernel, chosen once at run time by CPU feature detection; with AVX2,
//      also a kernel that runs two compressions side by side, for inputs of
//      two chunks (a log line of 1-2 KB), which no lane kernel can batch;
//      with AVX-512F many small inputs (pieces) are hashed 16 at a time.
//   3. The incremental hasher: chunk state, the chaining-value stack of the
//      left-balanced tree, and batching of whole chunks into aligned subtrees.
#include "common/blake3.h"

#include "common/blake3_backend.h"

#include <algorithm>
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

// A run of blocks compressed in a row from the IV, apart from the rest of
// its input: `len` bytes (1..1024; 0 only for the empty input) at chunk index
// `counter`, with `first_flags` on the first block and `last_flags` on the
// last (both on a single block). A chunk has kChunkStart and kChunkEnd (and
// kRoot when it is the whole input); a parent node is one block with kParent.
// Its result is the CV, or with kRoot the first eight words of the root output.
struct Piece {
  const uint8_t* data;
  size_t len;
  uint64_t counter;
  uint32_t first_flags;
  uint32_t last_flags;
};

B3_INLINE size_t piece_blocks(size_t len) { return len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen; }

// The scalar side of a kernel that runs N pieces side by side: each lane's
// block count, counter words and zero-padded last block (read from the
// piece's own bytes only), and for each block what every lane compresses.
template <int N>
struct PieceLanes {
  alignas(64) static constexpr uint8_t kZeroBlock[kBlockLen] = {};
  alignas(64) uint8_t tails[N][kBlockLen];
  alignas(64) uint32_t lo[N], hi[N];
  size_t nblocks[N];
  size_t most = 0;

  B3_INLINE explicit PieceLanes(const Piece* pieces) {
    for (int lane = 0; lane < N; ++lane) {
      const Piece& pc = pieces[lane];
      nblocks[lane] = piece_blocks(pc.len);
      if (nblocks[lane] > most) most = nblocks[lane];
      lo[lane] = static_cast<uint32_t>(pc.counter);
      hi[lane] = static_cast<uint32_t>(pc.counter >> 32);
      const size_t last = (nblocks[lane] - 1) * kBlockLen;
      std::memset(tails[lane], 0, kBlockLen);
      if (pc.len > last) std::memcpy(tails[lane], pc.data + last, pc.len - last);
    }
  }

  // Block `b` of every lane: its bytes, length and flags. A lane whose piece
  // is done gets a zero block; the result has a bit set for each lane that
  // still compresses.
  B3_INLINE uint32_t block(const Piece* pieces, size_t b, const uint8_t* src[N], uint32_t lens[N],
                           uint32_t flags[N]) const {
    uint32_t active = 0;
    for (int lane = 0; lane < N; ++lane) {
      const Piece& pc = pieces[lane];
      const size_t n = nblocks[lane];
      if (b + 1 < n) {
        src[lane] = pc.data + b * kBlockLen;
        lens[lane] = kBlockLen;
        flags[lane] = b == 0 ? pc.first_flags : 0;
        active |= 1u << lane;
      } else if (b + 1 == n) {
        src[lane] = tails[lane];
        lens[lane] = static_cast<uint32_t>(pc.len - b * kBlockLen);
        flags[lane] = (b == 0 ? pc.first_flags : 0) | pc.last_flags;
        active |= 1u << lane;
      } else {
        src[lane] = kZeroBlock;
        lens[lane] = 0;
        flags[lane] = 0;
      }
    }
    return active;
  }
};

void piece_portable(const Piece& pc, uint32_t out[8]) {
  uint32_t cv[8];
  std::memcpy(cv, kIV, sizeof cv);
  const size_t n = piece_blocks(pc.len);
  uint32_t flags = pc.first_flags;
  for (size_t b = 0; b + 1 < n; ++b) {
    compress_bytes(cv, pc.data + b * kBlockLen, pc.counter, flags);
    flags = 0;
  }
  uint32_t m[16];
  const size_t last = (n - 1) * kBlockLen;
  load_partial_block(pc.data + last, pc.len - last, m);
  compress(cv, m, static_cast<uint32_t>(pc.len - last), pc.counter, flags | pc.last_flags);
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

// pieces(p, n, out): out[8*i..] = the result of piece p[i]
struct Backend {
  void (*chunks)(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out);
  void (*parents)(const uint8_t* data, size_t n, uint32_t* out);
  void (*pieces)(const Piece* p, size_t n, uint32_t* out);
  blake3_backend::Kind kind;
  // Two compressions at once (see compress_pair below), or null: inputs of
  // two chunks then take the incremental path.
  void (*pair)(uint32_t cv_a[8], uint32_t cv_b[8], const uint8_t* block_a, const uint8_t* block_b,
               const uint32_t words_a[4], const uint32_t words_b[4]) = nullptr;
};

void chunks_portable(const uint8_t* data, size_t n, uint64_t counter, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) hash_chunk_portable(data + i * kChunkLen, counter + i, out + 8 * i);
}

void parents_portable(const uint8_t* data, size_t n, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) hash_parent_portable(data + i * kBlockLen, out + 8 * i);
}

void pieces_portable(const Piece* p, size_t n, uint32_t* out) {
  for (size_t i = 0; i < n; ++i) piece_portable(p[i], out + 8 * i);
}

constexpr Backend kPortable{chunks_portable, parents_portable, pieces_portable, blake3_backend::Kind::kPortable};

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

// CVs of eight pieces at once, each the blocks of one chunk (see Piece):
// every lane runs as many compressions as its own piece has blocks; a lane
// whose piece is done keeps its CV while the others go on. Pieces should have
// similar block counts, or lanes idle.
__attribute__((target("avx2"))) void pieces8_avx2(const Piece* pieces, uint32_t* out) {
  const PieceLanes<8> lanes(pieces);
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIV[i]));
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.hi));
  for (size_t b = 0; b < lanes.most; ++b) {
    const uint8_t* src[8];
    alignas(32) uint32_t lens[8], flags[8], active[8];
    const uint32_t live = lanes.block(pieces, b, src, lens, flags);
    for (int lane = 0; lane < 8; ++lane) active[lane] = (live >> lane & 1) ? ~0u : 0u;
    __m256i m[16];
    for (int half = 0; half < 2; ++half) {
      for (int lane = 0; lane < 8; ++lane)
        m[8 * half + lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[lane] + 32 * half));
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
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(lens)),
                     _mm256_load_si256(reinterpret_cast<const __m256i*>(flags))};
    round8<0>(v, m);
    round8<1>(v, m);
    round8<2>(v, m);
    round8<3>(v, m);
    round8<4>(v, m);
    round8<5>(v, m);
    round8<6>(v, m);
    const __m256i keep = _mm256_load_si256(reinterpret_cast<const __m256i*>(active));
    for (int i = 0; i < 8; ++i) h[i] = _mm256_blendv_epi8(h[i], xor8(v[i], v[i + 8]), keep);
  }
  transpose8(h);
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

void parents_avx2(const uint8_t* data, size_t n, uint32_t* out) {
  static constexpr uint32_t kZero[8] = {};
  for (; n >= 8; n -= 8, data += 8 * kBlockLen, out += 64)
    hash8_avx2(data, kBlockLen, 1, kZero, kZero, kParent, 0, 0, out);
  parents_sse41(data, n, out);
}

// ----- Two compressions side by side -----
//
// A lane kernel needs equal-sized inputs; an input of two chunks has one
// whole chunk and one shorter tail, and the chunk's 16 blocks chain one after
// the other. So the tail's blocks are compressed beside the chunk's first
// blocks instead: each 256-bit row holds one row of the 4x4 state of
// compression A in its low half and of compression B in its high half, and
// the diagonal step rotates words within each half. Written with the
// compiler's vector extensions, so the same source gives AVX2 code and, where
// the CPU has AVX-512VL, single-instruction rotations and message picks.

typedef uint32_t PairRow __attribute__((vector_size(32)));
typedef int32_t PairPick __attribute__((vector_size(32)));

// Words I... of the sixteen in a then b (a's are 0-7, b's 8-15). GCC and
// clang spell a constant shuffle differently; both make one permute of it.
template <int... I>
B3_AVX2 PairRow pair_pick(const PairRow& a, const PairRow& b) {
  static_assert(sizeof...(I) == 8);
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I...);
#else
  return __builtin_shuffle(a, b, PairPick{I...});
#endif
}

template <int N>
B3_AVX2 void pair_rotr(PairRow& x) {
  x = (x >> N) | (x << (32 - N));
}

B3_AVX2 void pair_g(PairRow& a, PairRow& b, PairRow& c, PairRow& d, const PairRow& mx, const PairRow& my) {
  a = a + b + mx;
  d ^= a;
  pair_rotr<16>(d);
  c = c + d;
  b ^= c;
  pair_rotr<12>(b);
  a = a + b + my;
  d ^= a;
  pair_rotr<8>(d);
  c = c + d;
  b ^= c;
  pair_rotr<7>(b);
}

// The message words of round R's column (Half 0) or diagonal (Half 1) step:
// mx holds the first word of each of the four G calls, my the second, A's in
// the low half and B's in the high half.
template <int R, int Half>
B3_AVX2 void pair_message(const PairRow m[4], PairRow& mx, PairRow& my) {
  constexpr const uint8_t* s = kSchedule.s[R];
  constexpr int o = Half * 8;
  const PairRow a = pair_pick<s[o + 0], s[o + 2], s[o + 4], s[o + 6], s[o + 1], s[o + 3], s[o + 5], s[o + 7]>(m[0], m[1]);
  const PairRow b = pair_pick<s[o + 0], s[o + 2], s[o + 4], s[o + 6], s[o + 1], s[o + 3], s[o + 5], s[o + 7]>(m[2], m[3]);
  mx = pair_pick<0, 1, 2, 3, 8, 9, 10, 11>(a, b);
  my = pair_pick<4, 5, 6, 7, 12, 13, 14, 15>(a, b);
}

template <int R>
B3_AVX2 void pair_round(PairRow& r0, PairRow& r1, PairRow& r2, PairRow& r3, const PairRow m[4]) {
  PairRow mx;
  PairRow my;
  pair_message<R, 0>(m, mx, my);
  pair_g(r0, r1, r2, r3, mx, my);
  // Diagonals into columns: row k turns left by k words within each half.
  r1 = pair_pick<1, 2, 3, 0, 5, 6, 7, 4>(r1, r1);
  r2 = pair_pick<2, 3, 0, 1, 6, 7, 4, 5>(r2, r2);
  r3 = pair_pick<3, 0, 1, 2, 7, 4, 5, 6>(r3, r3);
  pair_message<R, 1>(m, mx, my);
  pair_g(r0, r1, r2, r3, mx, my);
  r1 = pair_pick<3, 0, 1, 2, 7, 4, 5, 6>(r1, r1);
  r2 = pair_pick<2, 3, 0, 1, 6, 7, 4, 5>(r2, r2);
  r3 = pair_pick<1, 2, 3, 0, 5, 6, 7, 4>(r3, r3);
}

// cv_a <- compression of block_a, cv_b <- of block_b; words_x are the
// compression's last state row: counter low, counter high, block length, flags.
B3_AVX2 void compress_pair(uint32_t cv_a[8], uint32_t cv_b[8], const uint8_t* block_a, const uint8_t* block_b,
                           const uint32_t words_a[4], const uint32_t words_b[4]) {
  PairRow m[4];
  std::memcpy(&m[0], block_a, 32);
  std::memcpy(&m[1], block_a + 32, 32);
  std::memcpy(&m[2], block_b, 32);
  std::memcpy(&m[3], block_b + 32, 32);
  PairRow r0 = {cv_a[0], cv_a[1], cv_a[2], cv_a[3], cv_b[0], cv_b[1], cv_b[2], cv_b[3]};
  PairRow r1 = {cv_a[4], cv_a[5], cv_a[6], cv_a[7], cv_b[4], cv_b[5], cv_b[6], cv_b[7]};
  PairRow r2 = {kIV[0], kIV[1], kIV[2], kIV[3], kIV[0], kIV[1], kIV[2], kIV[3]};
  PairRow r3 = {words_a[0], words_a[1], words_a[2], words_a[3], words_b[0], words_b[1], words_b[2], words_b[3]};
  pair_round<0>(r0, r1, r2, r3, m);
  pair_round<1>(r0, r1, r2, r3, m);
  pair_round<2>(r0, r1, r2, r3, m);
  pair_round<3>(r0, r1, r2, r3, m);
  pair_round<4>(r0, r1, r2, r3, m);
  pair_round<5>(r0, r1, r2, r3, m);
  pair_round<6>(r0, r1, r2, r3, m);
  r0 ^= r2;
  r1 ^= r3;
  for (int i = 0; i < 4; ++i) {
    cv_a[i] = r0[i];
    cv_a[4 + i] = r1[i];
    cv_b[i] = r0[4 + i];
    cv_b[4 + i] = r1[4 + i];
  }
}

__attribute__((target("avx2"))) void pair_avx2(uint32_t cv_a[8], uint32_t cv_b[8], const uint8_t* block_a,
                                               const uint8_t* block_b, const uint32_t words_a[4],
                                               const uint32_t words_b[4]) {
  compress_pair(cv_a, cv_b, block_a, block_b, words_a, words_b);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void pair_avx512vl(uint32_t cv_a[8], uint32_t cv_b[8],
                                                                   const uint8_t* block_a, const uint8_t* block_b,
                                                                   const uint32_t words_a[4],
                                                                   const uint32_t words_b[4]) {
  compress_pair(cv_a, cv_b, block_a, block_b, words_a, words_b);
}

void pieces_avx2(const Piece* p, size_t n, uint32_t* out) {
  for (; n >= 8; n -= 8, p += 8, out += 64) pieces8_avx2(p, out);
  pieces_portable(p, n, out);
}

// ----- AVX-512, 16 lanes (for pieces only) -----
#define B3_AVX512 __attribute__((always_inline, target("avx512f"))) inline

B3_AVX512 __m512i add16(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
B3_AVX512 __m512i xor16(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

B3_AVX512 void g16(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i mx, __m512i my) {
  a = add16(add16(a, b), mx);
  d = _mm512_maskz_ror_epi32(0xFFFF, xor16(d, a), 16);
  c = add16(c, d);
  b = _mm512_maskz_ror_epi32(0xFFFF, xor16(b, c), 12);
  a = add16(add16(a, b), my);
  d = _mm512_maskz_ror_epi32(0xFFFF, xor16(d, a), 8);
  c = add16(c, d);
  b = _mm512_maskz_ror_epi32(0xFFFF, xor16(b, c), 7);
}

template <int R>
B3_AVX512 void round16(__m512i v[16], const __m512i m[16]) {
  constexpr const uint8_t* s = kSchedule.s[R];
  g16(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g16(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g16(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g16(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g16(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g16(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g16(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g16(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// 16x16 transpose of 32-bit words: x[i] element j <-> x[j] element i.
// Pairs of words, then of 64-bit halves, give each 128-bit lane k of t_m
// the words 4k+m of four rows; two rounds of 128-bit lane selection then
// gather each word's sixteen rows.
//
// Unpacks, shuffles and rotations are written in their zero-masking form with
// every lane kept: GCC 12's plain forms start from an undefined vector and
// warn about it.
B3_AVX512 void transpose16(__m512i x[16]) {
  __m512i a[16];
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = _mm512_maskz_unpacklo_epi32(0xFFFF, x[2 * i], x[2 * i + 1]);
    a[2 * i + 1] = _mm512_maskz_unpackhi_epi32(0xFFFF, x[2 * i], x[2 * i + 1]);
  }
  __m512i b[16];  // b[4q+m]: rows 4q..4q+3, word 4k+m in 128-bit lane k
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm512_maskz_unpacklo_epi64(0xFF, a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_maskz_unpackhi_epi64(0xFF, a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_maskz_unpacklo_epi64(0xFF, a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_maskz_unpackhi_epi64(0xFF, a[4 * q + 1], a[4 * q + 3]);
  }
  __m512i c[16];  // c[8h+i]: rows 8h..8h+7 of words i and i+8 (i < 4), or i and i+8 for i = 4..7
  for (int h = 0; h < 2; ++h) {
    for (int m = 0; m < 4; ++m) {
      c[8 * h + m] = _mm512_maskz_shuffle_i32x4(0xFFFF, b[8 * h + m], b[8 * h + 4 + m], 0x88);
      c[8 * h + 4 + m] = _mm512_maskz_shuffle_i32x4(0xFFFF, b[8 * h + m], b[8 * h + 4 + m], 0xdd);
    }
  }
  for (int i = 0; i < 8; ++i) {
    x[i] = _mm512_maskz_shuffle_i32x4(0xFFFF, c[i], c[8 + i], 0x88);
    x[8 + i] = _mm512_maskz_shuffle_i32x4(0xFFFF, c[i], c[8 + i], 0xdd);
  }
}

// pieces8_avx2 on sixteen lanes.
__attribute__((target("avx512f"))) void pieces16_avx512(const Piece* pieces, uint32_t* out) {
  const PieceLanes<16> lanes(pieces);
  __m512i h[16];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(kIV[i]));
  const __m512i ctr_lo = _mm512_load_si512(lanes.lo);
  const __m512i ctr_hi = _mm512_load_si512(lanes.hi);
  for (size_t b = 0; b < lanes.most; ++b) {
    const uint8_t* src[16];
    alignas(64) uint32_t lens[16], flags[16];
    const __mmask16 active = static_cast<__mmask16>(lanes.block(pieces, b, src, lens, flags));
    __m512i m[16];
    for (int lane = 0; lane < 16; ++lane) m[lane] = _mm512_loadu_si512(src[lane]);
    transpose16(m);
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(static_cast<int>(kIV[0])),
                     _mm512_set1_epi32(static_cast<int>(kIV[1])),
                     _mm512_set1_epi32(static_cast<int>(kIV[2])),
                     _mm512_set1_epi32(static_cast<int>(kIV[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm512_load_si512(lens),
                     _mm512_load_si512(flags)};
    round16<0>(v, m);
    round16<1>(v, m);
    round16<2>(v, m);
    round16<3>(v, m);
    round16<4>(v, m);
    round16<5>(v, m);
    round16<6>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = _mm512_mask_mov_epi32(h[i], active, xor16(v[i], v[i + 8]));
  }
  for (int i = 8; i < 16; ++i) h[i] = _mm512_setzero_si512();
  transpose16(h);  // h[lane] = CV of that lane in its first eight words
  for (int lane = 0; lane < 16; ++lane)
    _mm512_mask_storeu_epi32(out + 8 * lane, 0x00FF, h[lane]);
}

void pieces_avx512(const Piece* p, size_t n, uint32_t* out) {
  for (; n >= 16; n -= 16, p += 16, out += 128) pieces16_avx512(p, out);
  pieces_avx2(p, n, out);
}

#undef B3_SSE41
#undef B3_AVX2
#undef B3_AVX512

constexpr Backend kSse41{chunks_sse41, parents_sse41, pieces_portable, blake3_backend::Kind::kSse41};
constexpr Backend kAvx2{chunks_avx2, parents_avx2, pieces_avx2, blake3_backend::Kind::kAvx2, pair_avx2};
// Runs of whole chunks stay on the 8-lane kernel; the 16 lanes serve many
// small inputs hashed at once, and the paired compressions rotate and pick
// words with AVX-512VL instructions.
constexpr Backend kAvx512{chunks_avx2, parents_avx2, pieces_avx512, blake3_backend::Kind::kAvx512, pair_avx512vl};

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
    case blake3_backend::Kind::kAvx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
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
    case blake3_backend::Kind::kAvx512:
      return &kAvx512;
#else
    default:
      break;
#endif
  }
  return nullptr;
}

const Backend* detect_backend() {
  for (auto kind : {blake3_backend::Kind::kAvx512, blake3_backend::Kind::kAvx2, blake3_backend::Kind::kSse41})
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
    case Kind::kAvx512:
      return "avx512";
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

namespace {

using PairKernel = void (*)(uint32_t*, uint32_t*, const uint8_t*, const uint8_t*, const uint32_t*, const uint32_t*);

// An input of more than one and at most two chunks: the root is the parent of
// chunk 0 (16 blocks) and chunk 1 (the tail, 1..16 blocks, the last one
// zero-padded). The tail's blocks are compressed beside the chunk's first
// blocks, then the chunk finishes alone.
void hash_two_chunks(PairKernel pair, const uint8_t* p, size_t len, uint8_t out[32]) {
  const uint8_t* tail = p + kChunkLen;
  const size_t tail_len = len - kChunkLen;
  const size_t tail_blocks = (tail_len + kBlockLen - 1) / kBlockLen;
  const size_t last_len = tail_len - kBlockLen * (tail_blocks - 1);
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, tail + kBlockLen * (tail_blocks - 1), last_len);
  uint32_t cv_a[8];
  uint32_t cv_b[8];
  std::memcpy(cv_a, kIV, sizeof cv_a);
  std::memcpy(cv_b, kIV, sizeof cv_b);
  size_t b = 0;
  for (; b < tail_blocks; ++b) {
    const bool tail_ends = b + 1 == tail_blocks;
    const uint32_t words_a[4] = {0, 0, kBlockLen,
                                 (b == 0 ? kChunkStart : 0u) | (b + 1 == kBlocksPerChunk ? kChunkEnd : 0u)};
    const uint32_t words_b[4] = {1, 0, tail_ends ? static_cast<uint32_t>(last_len) : uint32_t{kBlockLen},
                                 (b == 0 ? kChunkStart : 0u) | (tail_ends ? kChunkEnd : 0u)};
    pair(cv_a, cv_b, p + b * kBlockLen, tail_ends ? last : tail + b * kBlockLen, words_a, words_b);
  }
  for (; b < kBlocksPerChunk; ++b)
    compress_bytes(cv_a, p + b * kBlockLen, 0, b + 1 == kBlocksPerChunk ? kChunkEnd : 0);
  uint32_t m[16];
  std::memcpy(m, cv_a, sizeof cv_a);
  std::memcpy(m + 8, cv_b, sizeof cv_b);
  uint32_t root[8];
  std::memcpy(root, kIV, sizeof root);
  compress(root, m, kBlockLen, 0, kParent | kRoot);
  for (int w = 0; w < 8; ++w) store_le32(out + 4 * w, root[w]);
}

}  // namespace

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
  if (bytes.size() <= 2 * kChunkLen) {
    if (const auto pair = backend().pair) {
      hash_two_chunks(pair, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data());
      return out;
    }
  }
  Blake3 h;
  h.update(bytes);
  h.finalize(out.data());
  return out;
}

// Inputs of up to two chunks are cut into pieces: one that is the root, or
// two whose CVs meet in the root parent. Pieces of the same kind and block
// count go to the lanes together, so the lanes of a kernel rarely idle.
void blake3_digest_many(std::span<const std::string_view> inputs, std::array<uint8_t, 32>* out) {
  const Backend& be = backend();
  if (be.pieces == pieces_portable) {
    for (size_t i = 0; i < inputs.size(); ++i) out[i] = blake3_digest(inputs[i]);
    return;
  }
  constexpr size_t kBatch = 64;  // inputs per round; their state lives on the stack
  Piece pieces[2 * kBatch];
  uint32_t owner[2 * kBatch];  // the piece's input (in the round), and which half of it (low bit)
  alignas(32) uint32_t cvs[2 * kBatch * 8];
  alignas(32) uint8_t parents[kBatch * kBlockLen];
  alignas(32) uint32_t roots[kBatch * 8];
  uint32_t parent_of[kBatch];
  for (size_t base = 0; base < inputs.size(); base += kBatch) {
    const size_t count = std::min(kBatch, inputs.size() - base);
    // Counting sort of the pieces by block count: 0..15 for last pieces
    // (blocks - 1), 16 for whole first chunks.
    size_t bucket_size[17] = {};
    auto bucket_of = [](size_t len, bool first_of_two) {
      return first_of_two ? size_t{16} : piece_blocks(len) - 1;
    };
    for (size_t i = 0; i < count; ++i) {
      const size_t len = inputs[base + i].size();
      if (len > 2 * kChunkLen) continue;
      if (len > kChunkLen) {
        ++bucket_size[16];
        ++bucket_size[bucket_of(len - kChunkLen, false)];
      } else {
        ++bucket_size[bucket_of(len, false)];
      }
    }
    size_t bucket_at[17];
    size_t total = 0;
    for (size_t b = 0; b < 17; ++b) {
      bucket_at[b] = total;
      total += bucket_size[b];
    }
    for (size_t i = 0; i < count; ++i) {
      const std::string_view in = inputs[base + i];
      const uint8_t* data = reinterpret_cast<const uint8_t*>(in.data());
      if (in.size() > 2 * kChunkLen) {
        out[base + i] = blake3_digest(in);
        continue;
      }
      if (in.size() > kChunkLen) {
        size_t at = bucket_at[16]++;
        pieces[at] = Piece{data, kChunkLen, 0, kChunkStart, kChunkEnd};
        owner[at] = static_cast<uint32_t>(2 * i);
        at = bucket_at[bucket_of(in.size() - kChunkLen, false)]++;
        pieces[at] = Piece{data + kChunkLen, in.size() - kChunkLen, 1, kChunkStart, kChunkEnd};
        owner[at] = static_cast<uint32_t>(2 * i + 1);
      } else {
        const size_t at = bucket_at[bucket_of(in.size(), false)]++;
        pieces[at] = Piece{data, in.size(), 0, kChunkStart, kChunkEnd | kRoot};
        owner[at] = static_cast<uint32_t>(2 * i);
      }
    }
    be.pieces(pieces, total, cvs);
    // Single-chunk inputs are done; two-chunk inputs get their root parent.
    size_t nparents = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t len = inputs[base + i].size();
      if (len > kChunkLen && len <= 2 * kChunkLen) parent_of[i] = static_cast<uint32_t>(nparents++);
    }
    for (size_t k = 0; k < total; ++k) {
      const size_t i = owner[k] >> 1;
      const uint32_t* cv = cvs + 8 * k;
      if (inputs[base + i].size() <= kChunkLen) {
        for (int w = 0; w < 8; ++w) store_le32(out[base + i].data() + 4 * w, cv[w]);
        continue;
      }
      uint8_t* block = parents + parent_of[i] * kBlockLen + (owner[k] & 1) * 32;
      for (int w = 0; w < 8; ++w) store_le32(block + 4 * w, cv[w]);
    }
    for (size_t k = 0; k < nparents; ++k) pieces[k] = Piece{parents + k * kBlockLen, kBlockLen, 0, kParent, kRoot};
    if (nparents > 0) be.pieces(pieces, nparents, roots);
    for (size_t i = 0; i < count; ++i) {
      const size_t len = inputs[base + i].size();
      if (len <= kChunkLen || len > 2 * kChunkLen) continue;
      for (int w = 0; w < 8; ++w) store_le32(out[base + i].data() + 4 * w, roots[8 * parent_of[i] + w]);
    }
  }
}

}  // namespace orvel
