#include "common/blake3.h"

#include <cstring>

namespace orvel {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024, kBlockLen = 64;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void compress(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], uint32_t(counter), uint32_t(counter >> 32),
                    block_len, flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void parent_cv(const uint32_t left[8], const uint32_t right[8], uint32_t flags, uint32_t out[16]) {
  uint8_t block[64];
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      block[4 * i + b] = uint8_t(left[i] >> (8 * b));
      block[32 + 4 * i + b] = uint8_t(right[i] >> (8 * b));
    }
  }
  compress(kIV, block, 64, 0, kParent | flags, out);
}

}  // namespace

Blake3::Blake3() {
  std::memcpy(cv_, kIV, sizeof cv_);
  std::memset(block_, 0, sizeof block_);
}

void Blake3::add_chunk_cv(uint32_t cv[8], uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    uint32_t out[16];
    parent_cv(cv_stack_[--cv_stack_len_], cv, 0, out);
    std::memcpy(cv, out, 32);
    total_chunks >>= 1;
  }
  std::memcpy(cv_stack_[cv_stack_len_++], cv, 32);
}

void Blake3::compress_full_chunks(const uint8_t*, size_t) {}

void Blake3::update(const void* data, size_t len) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // A full chunk that has more input after it is finished and pushed.
    if (blocks_compressed_ * kBlockLen + block_len_ == kChunkLen) {
      uint32_t out[16];
      compress(cv_, block_, block_len_, chunk_counter_, kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0), out);
      uint32_t cv[8];
      std::memcpy(cv, out, 32);
      ++chunk_counter_;
      add_chunk_cv(cv, chunk_counter_);
      std::memcpy(cv_, kIV, sizeof cv_);
      blocks_compressed_ = 0;
      block_len_ = 0;
    }
    if (block_len_ == kBlockLen) {
      uint32_t out[16];
      compress(cv_, block_, 64, chunk_counter_, blocks_compressed_ == 0 ? kChunkStart : 0, out);
      std::memcpy(cv_, out, 32);
      ++blocks_compressed_;
      block_len_ = 0;
    }
    size_t take = std::min(len, kBlockLen - block_len_);
    std::memcpy(block_ + block_len_, in, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    in += take;
    len -= take;
  }
}

void Blake3::finalize(uint8_t out[kOutLen]) const {
  uint8_t block[64];
  std::memset(block, 0, sizeof block);
  std::memcpy(block, block_, block_len_);
  uint32_t flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  uint32_t words[16];
  if (cv_stack_len_ == 0) {
    compress(cv_, block, block_len_, chunk_counter_, flags | kRoot, words);
  } else {
    compress(cv_, block, block_len_, chunk_counter_, flags, words);
    uint32_t cv[8];
    std::memcpy(cv, words, 32);
    for (int i = cv_stack_len_ - 1; i >= 0; --i) {
      parent_cv(cv_stack_[i], cv, i == 0 ? kRoot : 0, words);
      std::memcpy(cv, words, 32);
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(words[i] >> (8 * b));
}

std::array<uint8_t, 32> blake3_digest(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  std::array<uint8_t, 32> out;
  h.finalize(out.data());
  return out;
}

}  // namespace orvel
