// BLAKE3-256, unkeyed hash mode, 32-byte output.
//
// Incremental: Blake3 h; h.update(a); h.update(b); h.finalize(out);
// One-shot:    blake3_digest(bytes) -> 32 raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  // Chunk state: the chaining value and the partial block of the current chunk.
  uint32_t cv_[8];
  uint8_t block_[64];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  uint64_t chunk_counter_ = 0;
  // Stack of chaining values of completed subtrees, one per set bit of chunk_counter_.
  uint32_t cv_stack_[54][8];
  uint8_t cv_stack_len_ = 0;

  void add_chunk_cv(uint32_t cv[8], uint64_t total_chunks);
  void compress_full_chunks(const uint8_t* data, size_t chunks);
};

std::array<uint8_t, 32> blake3_digest(std::string_view bytes);

}  // namespace orvel
