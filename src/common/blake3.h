// BLAKE3-256, unkeyed hash mode, 32-byte output.
//
// Incremental: Blake3 h; h.update(a); h.update(b); h.finalize(out);
// One-shot:    blake3_digest(bytes) -> 32 raw bytes.
// Many:        blake3_digest_many(inputs, out), the first chunks side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvel {

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;
  Blake3();
  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Writes the 32-byte digest; the hasher may not be updated afterwards.
  void finalize(uint8_t out[kOutLen]) const;

 private:
  // Current chunk: its chaining value and the not yet compressed tail (the
  // last block of a chunk is kept until more input shows it is not the end).
  uint32_t cv_[8];
  uint8_t block_[64];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  uint8_t cv_stack_len_ = 0;
  uint64_t chunk_counter_ = 0;  // index of the current chunk = whole chunks before it
  // Chaining values of completed subtrees, one per set bit of chunk_counter_
  // (at most 54 for 2^64 bytes; one more while merging).
  uint32_t cv_stack_[55][8];

  void push_cv(const uint32_t cv[8], uint64_t chunks);
  void compress_full_chunks(const uint8_t* data, size_t chunks);

  friend void blake3_digest_many(std::span<const std::string_view> inputs, std::array<uint8_t, 32>* out);
};

std::array<uint8_t, 32> blake3_digest(std::string_view bytes);

// out[i] = blake3_digest(inputs[i]) for every input (out holds inputs.size()
// digests). An input of a few chunks leaves the SIMD kernels idle, as they
// hash several chunks side by side; here the first chunks of up to 8 inputs
// longer than one chunk are hashed together, and the rest of each input as
// usual. Any number and mix of lengths.
void blake3_digest_many(std::span<const std::string_view> inputs, std::array<uint8_t, 32>* out);

}  // namespace orvel
